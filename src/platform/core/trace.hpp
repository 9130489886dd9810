#pragma once
// Timing marks for measuring where a render spends its time. Off unless TOVIK_TRACE is set (read
// once); when off, callers test `trace::on()` and do nothing else. Each mark is one line on standard
// error: "tovik-trace: <wall-clock milliseconds since the Unix epoch> <what>", so marks from the
// page (which stamps its own messages with the same clock) line up with the native ones.
#include <string_view>

namespace tovik::trace {

bool on();
double now_ms();
void mark(std::string_view what);

}  // namespace tovik::trace
