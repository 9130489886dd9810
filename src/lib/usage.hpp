#pragma once
// The fixed texts of the command line.
#include <string_view>

namespace tovik {

// 29 lines, each ending in a line feed.
extern const std::string_view kUsageText;
// "Tovik 1.1.0\n", independent of the context.
inline constexpr std::string_view kVersionLine = "Tovik 1.1.0\n";

}  // namespace tovik
