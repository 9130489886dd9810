#pragma once
// The application configuration and package information: constants of the executable, built in
// memory identically at every start that builds the context. Whatever is not set here is unset,
// empty or false; values marked "framework default" equal the web-view layer's own defaults.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace tovik::context {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t r, g, b, a;
};

// One configured window, under the configuration's own key names (camelCase in comments).
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path inside the built-in web assets
  std::string title = "Tovik";
  double width = 1200, height = 800;
  double min_width = 300, min_height = 300;             // minWidth, minHeight
  std::optional<double> max_width, max_height;          // maxWidth, maxHeight
  std::optional<double> x, y;                           // the window manager places the window
  bool center = false;
  std::optional<double> prevent_overflow_margin;        // preventOverflow
  bool create = true;   // the desktop start creates the window itself from a copy
  bool visible = true;  // false in search-provider mode
  bool focus = true, focusable = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool drag_drop_enabled = true;  // dragDropEnabled
  bool allow_link_preview = true, general_autofill_enabled = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool hidden_title = false, accept_first_mouse = false;
  bool incognito = false;             // persistent data store
  bool zoom_hotkeys_enabled = false;  // zoom belongs to the menu bar
  bool browser_extensions_enabled = false, use_https_scheme = false, javascript_disabled = false,
       disable_input_accessory_view = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<Theme> theme;  // follows the desktop's light or dark setting
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<std::string> background_throttling;
  std::optional<std::string> user_agent, proxy_url, parent, data_directory, data_store_identifier;
  std::optional<std::string> window_classname, additional_browser_args, window_effects;
  std::optional<std::string> traffic_light_position, tabbing_identifier;
  std::optional<std::string> activity_name, created_by_activity_name, requested_by_scene_identifier;
};

struct AssetProtocol {
  bool enable = false;
  std::vector<std::string> scope;
};

enum class Pattern { Brownfield, Isolation };

struct SecurityConfig {
  std::optional<std::string> csp, dev_csp;            // none configured
  bool dangerous_disable_asset_csp_modification = false;
  bool freeze_prototype = false;
  AssetProtocol asset_protocol;
  Pattern pattern = Pattern::Brownfield;              // no isolation layer
  std::vector<std::string> capabilities;              // none listed here
  std::optional<std::map<std::string, std::string>> headers;
};

struct AppConfig {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_script_object = false;  // the optional global script object is not injected
  std::optional<std::string> tray_icon;    // none: the tray sets its own icon
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
};

struct BuildConfig {
  std::string frontend_dist = "../dist";
  std::string dev_url;  // parsed when the record is built, then only carried
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command, runner;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> additional_watch_folders;
  bool remove_unused_commands = false;
};

struct BundleConfig {
  bool active = true;
  std::string targets = "all";
  std::vector<std::string> icon;          // icon files, the first is the 32×32 window icon
  std::vector<std::string> external_bin;  // programs installed beside the executable
  bool create_updater_artifacts = false;
  bool use_local_tools_dir = false;
  std::optional<std::string> publisher, homepage, copyright, license, license_file, category;
  std::optional<std::string> short_description, long_description;
  std::vector<std::string> file_associations, resources;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  // Extension settings by extension name: exactly "deep-link" and "updater".
  std::map<std::string, nlohmann::json> plugins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string text() const;
  bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

// The updater's public signing key: a build setting (TOVIK_UPDATER_PUBKEY); until a real key is
// supplied no downloaded update passes the signature check.
std::string_view updater_pubkey();

// Throws std::runtime_error only if one of its constant parses fails (a build defect).
Config build_config();
PackageInfo build_package_info();

}  // namespace tovik::context
