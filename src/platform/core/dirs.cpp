/*
 * Resolves the user's XDG base directories, falling back to fixed folders under HOME, plus this
 * program's folder under each, and reads named user folders from user-dirs.dirs. Each answer is
 * absent when nothing usable can be found.
 */
#include "platform/core/dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tovik::dirs {
namespace fs = std::filesystem;

std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (h == nullptr || *h == '\0') return std::nullopt;
  return fs::path(h);
}

namespace {
// A relative XDG value is invalid by the specification and ignored.
std::optional<fs::path> xdg(const char* var, const char* fallback) {
  // Only absolute values are used, e.g. XDG_DATA_HOME=data falls back to $HOME/.local/share.
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return fs::path(v);
  auto h = home();
  if (!h) return std::nullopt;
  return *h / fallback;
}
std::optional<fs::path> app(std::optional<fs::path> base) {
  if (!base) return std::nullopt;
  return *base / std::string(kAppId);
}
}  // namespace

std::optional<fs::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

// Needs both HOME and the config folder. The last matching line wins, and a file that is absent or
// unreadable leaves the answer empty. For example, XDG_DOWNLOAD_DIR="$HOME/Downloads" gives HOME
// followed by /Downloads.
std::optional<fs::path> user_dir(std::string_view kind) {
  auto cfg = config_home();
  auto h = home();
  if (!cfg || !h) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  const std::string key = "XDG_" + std::string(kind) + "_DIR=";
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    // Matches only lines that start with the key.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // Quotes are stripped only when they are at both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      // Only a leading "$HOME" is expanded; any other value must already be absolute.
      value = h->string() + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    // "$HOME/" alone means the folder is disabled.
    if (fs::path(value).lexically_normal() == h->lexically_normal() ||
        fs::path(value).lexically_normal() == (*h / "").lexically_normal()) {
      // A later line naming the home folder itself clears an earlier match.
      found.reset();
      continue;
    }
    found = fs::path(value);
  }
  return found;
}

std::optional<fs::path> app_data_dir() { return app(data_home()); }
// Uses the same base folder as `app_data_dir`.
std::optional<fs::path> app_local_data_dir() { return app(data_home()); }
std::optional<fs::path> app_config_dir() { return app(config_home()); }
std::optional<fs::path> app_cache_dir() { return app(cache_home()); }

}  // namespace tovik::dirs
