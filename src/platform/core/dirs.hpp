#pragma once
// Per-user directories from the XDG base-directory rules, and the application's own directories
// under the identifier "app.tovik.Desktop".
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovik::dirs {

inline constexpr std::string_view kAppId = "app.tovik.Desktop";

std::optional<std::filesystem::path> home();
std::optional<std::filesystem::path> data_home();    // $XDG_DATA_HOME or ~/.local/share
std::optional<std::filesystem::path> config_home();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::filesystem::path> cache_home();   // $XDG_CACHE_HOME or ~/.cache

// The user's folder of a kind ("DOWNLOAD", "PICTURES", …) from user-dirs.dirs; absent when unset.
std::optional<std::filesystem::path> user_dir(std::string_view kind);

std::optional<std::filesystem::path> app_data_dir();        // data_home/app.tovik.Desktop
std::optional<std::filesystem::path> app_local_data_dir();  // the same folder on Linux
std::optional<std::filesystem::path> app_config_dir();      // config_home/app.tovik.Desktop
std::optional<std::filesystem::path> app_cache_dir();       // cache_home/app.tovik.Desktop

}  // namespace tovik::dirs
