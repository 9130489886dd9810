#include "desktop_integration/launch_arguments.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/core/text.hpp"

namespace tovik::desktop_integration {
namespace {

constexpr std::string_view kOpenWith = "--open-with=";
constexpr std::array<std::string_view, 3> kUtilities = {"redact", "convert", "strip-data"};

std::optional<std::string> find_utility(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (!arg.starts_with(kOpenWith)) continue;
    const std::string_view word = std::string_view(arg).substr(kOpenWith.size());
    for (const auto utility : kUtilities) {
      if (word == utility) return std::string(utility);
    }
  }
  return std::nullopt;
}

// The file's canonical path, or nothing when the argument does not name a regular file.
std::optional<std::filesystem::path> file_argument(const std::string& arg) {
  if (arg.empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path path(arg);
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;  // follows symbolic links
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

void queue_launch_arguments(DesktopEvents& events, const std::vector<std::string>& args) {
  const std::optional<std::string> utility = find_utility(args);
  for (const auto& arg : args) {
    if (arg.starts_with(kOpenWith) || arg == "--search-provider") continue;
    if (arg.starts_with("tovik://")) {
      // Launch arguments are bytes; the page gets text, read lossily like a path's.
      events.push(kDeepLink, text::utf8_lossy(arg));
      continue;
    }
    const auto file = file_argument(arg);
    if (!file) continue;
    if (utility) {
      events.push_utility_path(*file, *utility);
    } else {
      events.push_path(kOpenFile, *file);
    }
  }
}

}  // namespace tovik::desktop_integration
