#pragma once
// The built-in commands ("plugin:<extension>|<command>") the run modes register on the App. Each
// `register_*` installs one extension; the command authority has already admitted every call that
// reaches them. Argument and answer shapes are documented in docs/page-api.md.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/permissions/fs_scope.hpp"
#include "platform/webview/app.hpp"

namespace tovik::webview::extensions {

// The error every built-in command answers that has no meaning on this system.
inline constexpr const char* kNotSupported = "not supported on this system";

struct AppIdentity {
  std::string name;        // "Tovik"
  std::string version;     // "1.1.0"
  std::string identifier;  // "app.tovik.Desktop"
};

// The framework's core families: `app`, `event`, `path`, `window`, `webview`, `image`, `menu`,
// `tray` and `resources`. `image|from_path` reads only inside `scope` (without one, nowhere).
void register_core(App& app, AppIdentity identity);
void register_core(App& app, AppIdentity identity, std::shared_ptr<permissions::FsScope> scope);

// `fs`, checked against `scope`; files and folders dropped onto a window join the scope.
void register_fs(App& app, std::shared_ptr<permissions::FsScope> scope);
// `dialog`: the native save dialog; a picked path joins `scope`. Its page script, in every web view
// created afterwards, turns the page's alert and confirm into `message` calls, and no web view shows
// its own alert or confirm dialog any more.
void register_dialog(App& app, std::shared_ptr<permissions::FsScope> scope);
// `process`: exit and restart.
void register_process(App& app);
// `notification`: desktop notifications over org.freedesktop.Notifications on the session bus.
void register_notification(App& app, std::string app_name);
// `deep-link`: the links with one of `schemes` ("tovik") among the launch arguments.
void register_deep_link(App& app, std::vector<std::string> schemes, std::vector<std::string> launch_args);
// The launch arguments that are links of one of `schemes` ("tovik://…"), in order.
std::vector<std::string> deep_links(const std::vector<std::string>& schemes, const std::vector<std::string>& args);
// `window-state`: the window-state store is App::Options::window_state_file; its commands answer here.
void register_window_state(App& app, std::filesystem::path state_file);

// The window-state store's file name, and where it lives: the application's configuration folder
// ($XDG_CONFIG_HOME/app.tovik.Desktop/.window-state.json); nothing when HOME is unknown.
inline constexpr const char* kWindowStateFile = ".window-state.json";
std::optional<std::filesystem::path> window_state_path();

}  // namespace tovik::webview::extensions
