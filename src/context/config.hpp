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

// Only the styles the configured window uses: a plain visible title bar and the platform's own
// scroll bars.
enum class TitleBarStyle { Visible };
enum class ScrollBarStyle { Platform };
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
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Platform;
  std::optional<Theme> theme;  // follows the desktop's light or dark setting
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<std::string> background_throttling;
  std::optional<std::string> user_agent, proxy_url, parent, data_directory, data_store_identifier;
  std::optional<std::string> window_classname, additional_browser_args, window_effects;
  std::optional<std::string> traffic_light_position, tabbing_identifier;
  std::optional<std::string> activity_name, created_by_activity_name, requested_by_scene_identifier;
};

// Would let the page load local files by path.
struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
};

// How the page reaches the command bridge: directly, or through an isolation layer in between.
enum class BridgePattern { Plain, IsolationLayer };

struct SecurityConfig {
  // None configured, neither for the product nor for development.
  std::optional<std::string> content_security_policy, development_content_security_policy;
  bool keep_served_page_policies = false;  // would forbid the framework to modify served pages' policies
  bool freeze_prototype = false;
  AssetProtocol asset_protocol;
  BridgePattern bridge_pattern = BridgePattern::Plain;
  std::vector<std::string> capabilities;  // none listed here
  std::optional<std::map<std::string, std::string>> extra_response_headers;
};

struct AppConfig {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool inject_global_script_object = false;  // the optional global script object
  std::optional<std::string> tray_icon;      // none: the tray sets its own icon
  bool platform_private_interfaces = false;  // private interfaces of one desktop platform
  bool identifier_as_gtk_application_id = false;
};

struct BuildConfig {
  // The web application's build output, relative to the configuration's own folder.
  std::string frontend_directory = "../dist";
  std::string development_server_address;  // parsed when the record is built, then only carried
  std::optional<std::string> command_before_development, command_before_building, command_before_packaging;
  std::optional<std::string> build_runner;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> extra_watched_folders;
  bool prune_commands = false;  // pruning of unused commands from the build
};

struct PackagingConfig {
  bool active = true;
  std::string package_formats = "all";         // every format the build tools offer
  std::vector<std::string> icon_files;         // the first is the 32×32 window icon
  std::vector<std::string> external_programs;  // installed beside the executable
  bool produce_update_artefacts = false;
  bool use_local_tools_folder = false;
  std::optional<std::string> publisher, homepage, copyright, license, license_file, category;
  std::optional<std::string> short_description, long_description;
  std::vector<std::string> file_associations, extra_resources;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_executable_name;  // overrides the main executable's name
  std::optional<std::string> schema_reference;
  AppConfig app;
  BuildConfig build;
  PackagingConfig packaging;
  // By extension name: exactly "deep-link" and "updater".
  std::map<std::string, nlohmann::json> extension_settings;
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
  std::string package_name;
};

// The updater's public signing key: a build setting (TOVIK_UPDATER_PUBKEY); until a real key is
// supplied no downloaded update passes the signature check.
std::string_view updater_pubkey();

// Throws std::runtime_error only if one of its constant parses fails (a build defect).
Config build_config();
PackageInfo build_package_info();

}  // namespace tovik::context
