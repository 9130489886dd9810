#pragma once
// The operating system's description of an error number followed by " (os error N)", the form
// every message ending in a failed file, socket or process operation uses.
#include <string>
#include <system_error>

namespace tovik {

inline std::string os_error_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace tovik
