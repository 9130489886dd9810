#pragma once
// The operating system's description of an error followed by " (os error N)", the form every
// message that ends in a failed file, socket or process operation carries.
#include <cstring>
#include <string>
#include <system_error>

namespace tovik {

inline std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

inline std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace tovik
