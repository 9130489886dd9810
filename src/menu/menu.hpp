#pragma once
// The menu bar: the platform's standard application menu with the program's own "Go", "Tools",
// "View" ("Zoom", "Appearance"), "Help" and "Open Exports Folder" merged in, rebuilt whole from each
// menu description. A click on an own item runs one line of script in the main window's page
// (`window.__tovikMenu`, `window.__tovikZoom`); only "Open Exports Folder" acts natively.
#include <optional>
#include <string>
#include <string_view>

#include "menu/menu_data.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/menu.hpp"

namespace tovik::menu {

using webview::menu::Bar;
using webview::menu::Item;

inline constexpr std::string_view kOpenExportsId = "open_exports";
inline constexpr std::string_view kRoutePrefix = "tovik:";
inline constexpr std::string_view kThemePrefix = "tovik-theme:";
inline constexpr std::string_view kZoomPrefix = "tovik-zoom:";
inline constexpr std::string_view kAppName = "Tovik";

// A navigation item: id "tovik:" + route, the label unchanged, enabled.
Item route_item(std::string label, std::string_view route, std::optional<std::string> accelerator = std::nullopt);

// `standard` merged with the own parts for `data`.
Result<Bar> build_menu(const Bar& standard, const MenuData& data);
// The same over this platform's standard application menu.
Result<Bar> build_menu(const MenuData& data);

// Builds the menu bar for `data` and installs it in place of the current one; the error's text
// otherwise (the installed bar then stays as it was).
Status set_menu_data(webview::App& app, const MenuData& data);

// The script a click on `id` runs in the main window's page, or nothing ("open_exports", an id of
// no known form, an unreadable zoom step).
std::optional<std::string> click_script(std::string_view id);
// A zoom step: optional sign, then decimal digits only, within the signed 32-bit range.
std::optional<std::int32_t> parse_zoom_step(std::string_view text);

// The menu-click handler (UI thread). Reports nothing.
void handle_event(webview::App& app, std::string_view id);

// The exports folder ("Tovik" in the user's downloads folder): created if missing, then opened with
// `xdg-open` (not waited for, but reaped). Nothing without a known downloads folder.
void open_exports_folder();

}  // namespace tovik::menu
