/*
 * Writes timestamped trace lines to standard error when tracing is enabled by the environment.
 */
#include "platform/core/trace.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovik::trace {

bool on() {
  // Read once, on the first call; an empty value counts as off.
  static const bool enabled = [] {
    const char* v = std::getenv("TOVIK_TRACE");
    return v != nullptr && *v != '\0';
  }();
  return enabled;
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void mark(std::string_view what) {
  if (!on()) return;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "tovik-trace: %.3f ", now_ms());
  // The line is assembled first and written with a single fwrite call.
  const std::string line = stamp + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tovik::trace
