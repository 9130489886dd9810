/*
 * Rebuilds a later start's arguments so that its relative paths resolve where that start was run.
 */
#include "desktop_shell/handover.hpp"

#include <filesystem>

namespace tovik::desktop_shell {

std::vector<std::string> handover_arguments(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const bool path_like = !a.empty() && a[0] != '/' && !a.starts_with("--open-with=") && a != "--search-provider" &&
                           !a.starts_with("tovik://");
    if (path_like && !cwd.empty()) {
      out.push_back((std::filesystem::path(cwd) / a).string());
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace tovik::desktop_shell
