/*
 * Builds the menu bar from a MenuData description, merges it into the platform's standard bar, and
 * turns clicks into actions. Most own item ids are a prefix (route, theme or zoom) followed by an
 * argument. set_menu_data installs the bar with handle_event as the click callback. handle_event
 * either opens the exports folder or has click_script turn the id into JavaScript, which it
 * evaluates in the "main" window.
 */
#include "menu/menu.hpp"

#include <charconv>
#include <filesystem>

#include "platform/core/dirs.hpp"
#include "platform/core/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace tovik::menu {
namespace {

// Shorthand for route_item: the id is the route prefix followed by the hash route, which
// click_script later strips off again.
Item route(std::string label, std::string_view r, std::optional<std::string> accel = std::nullopt) {
  return route_item(std::move(label), r, std::move(accel));
}

Item go_menu(const MenuData& data) {
  std::vector<Item> projects{route("All Projects", "#/p", "CmdOrCtrl+Shift+P")};
  // The separator and the folder entries appear only when there are folders; each folder routes to
  // #/p/ followed by its id.
  if (!data.folders.empty()) {
    projects.push_back(Item::separator());
    for (const auto& f : data.folders) projects.push_back(route(f.name, "#/p/" + f.id));
  }
  std::vector<Item> utilities{route("All Utilities", "#/u", "CmdOrCtrl+Shift+U")};
  if (!data.utilities.empty()) {
    utilities.push_back(Item::separator());
    for (const auto& u : data.utilities) utilities.push_back(route(u.name, "#/tool/" + u.id));
  }
  return Item::submenu("Go", {
                                 route("Home", "#/", "CmdOrCtrl+Shift+H"),
                                 Item::submenu("Projects", std::move(projects)),
                                 Item::submenu("Utilities", std::move(utilities)),
                                 Item::separator(),
                                 route("Assets", "#/a"),
                                 route("Dashboard", "#/d"),
                                 route("Batch", "#/batch"),
                                 route("Colour Lab", "#/lab"),
                                 route("Verify a File", "#/valid"),
                                 route("Unpack a PDF", "#/unpack"),
                                 Item::separator(),
                                 route("Set Up Your Brand", "#/start", "CmdOrCtrl+Shift+B"),
                                 route("Profile & Settings", "#/profile", "CmdOrCtrl+,"),
                             });
}

Item tools_menu(const MenuData& data) {
  std::vector<Item> items;
  for (const auto& t : data.tools) {
    items.push_back(route(t.name, "#/tool/" + t.id,
                          items.empty() ? std::optional<std::string>("CmdOrCtrl+N") : std::nullopt));
  }
  return Item::submenu("Tools", std::move(items));
}

Item zoom_menu() {
  const std::string z(kZoomPrefix);
  // Each id ends in its step (1, -1 or 0), which parse_zoom_step reads back when the item is
  // clicked.
  return Item::submenu("Zoom", {Item::action(z + "1", "Zoom In", "CmdOrCtrl+="),
                                Item::action(z + "-1", "Zoom Out", "CmdOrCtrl+-"),
                                Item::action(z + "0", "Actual Size", "CmdOrCtrl+0")});
}

Item appearance_menu(const MenuData& data) {
  const std::string t(kThemePrefix);
  // At most one entry is checked; a theme other than these three names leaves all of them
  // unchecked.
  return Item::submenu("Appearance", {Item::check(t + "light", "Light", data.theme == "light"),
                                      Item::check(t + "dark", "Dark", data.theme == "dark"),
                                      Item::check(t + "brand", "Brand", data.theme == "brand")});
}

Item help_menu() {
  return Item::submenu("Help", {route("Quickstart", "#/docs/quickstart"), route("Documentation", "#/docs/index"),
                                route("Ask Tovik", "#/ask"), Item::separator(),
                                route("Check for Updates", "#/profile?focus=instance-section&check=updates"),
                                Item::separator(), route("About Tovik", "#/docs/index")});
}

// Dumps the text as a JSON string literal so it can be spliced into a script; invalid UTF-8 is
// replaced instead of throwing.
std::string json_string(std::string_view text) {
  return wire::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Item route_item(std::string label, std::string_view r, std::optional<std::string> accelerator) {
  return Item::action(std::string(kRoutePrefix) + std::string(r), std::move(label), std::move(accelerator));
}

Result<Bar> build_menu(const Bar& standard, const MenuData& data) {
  Bar bar = standard;
  // The own parts, complete before the merge.
  Item go = go_menu(data);
  Item tools = tools_menu(data);
  Item zoom = zoom_menu();
  Item appearance = appearance_menu(data);
  Item help = help_menu();
  Item open_exports = Item::action(std::string(kOpenExportsId), "Open Exports Folder");

  // One pass over the standard bar: View gains zoom and appearance and marks where Go and Tools
  // go, and Window gains the exports action. The platform Help is only remembered here, so that it
  // can be replaced later.
  bool view_found = false, window_found = false;
  std::size_t insert_at = 0;
  std::optional<std::size_t> platform_help;
  for (std::size_t i = 0; i < bar.size(); ++i) {
    Item& entry = bar[i];
    if (!entry.is_submenu()) continue;
    if (entry.label == "View") {
      entry.children.push_back(Item::separator());
      entry.children.push_back(zoom);
      entry.children.push_back(appearance);
      view_found = true;
      insert_at = i + 1;
    } else if (entry.label == "Help") {
      platform_help = i;
    } else if (entry.label == "Window") {
      entry.children.push_back(open_exports);
      window_found = true;
    }
  }
  if (view_found) {
    bar.insert(bar.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(go));
    bar.insert(bar.begin() + static_cast<std::ptrdiff_t>(insert_at) + 1, std::move(tools));
    // Two inserts at or before Help's index shift it right by two. For example, View at 2 and Help
    // at 4 give insert_at 3, and Help moves to 6.
    if (platform_help && *platform_help >= insert_at) *platform_help += 2;
  } else {
    // Without a View submenu, Go, Tools and a new View holding zoom and appearance are appended
    // after every existing entry.
    bar.push_back(std::move(go));
    bar.push_back(std::move(tools));
    bar.push_back(Item::submenu("View", {std::move(zoom), std::move(appearance)}));
  }
  if (!window_found) bar.push_back(Item::submenu("Exports", {std::move(open_exports)}));
  // Appends land after the remembered index, so it stays valid; the platform Help is dropped and
  // this bar's Help goes last.
  if (platform_help) bar.erase(bar.begin() + static_cast<std::ptrdiff_t>(*platform_help));
  bar.push_back(std::move(help));
  return bar;
}

Result<Bar> build_menu(const MenuData& data) { return build_menu(webview::menu::standard_app_menu(kAppName), data); }

Status set_menu_data(webview::App& app, const MenuData& data) {
  auto bar = build_menu(data);
  if (!bar) return std::move(bar).take_error();
  // The callback keeps a raw pointer to app, so app must outlive the installed menu.
  webview::App* a = &app;
  return app.set_menu(std::move(*bar), [a](const std::string& id) { handle_event(*a, id); });
}

std::optional<std::int32_t> parse_zoom_step(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // An empty text, a bare sign or any non-digit is rejected, so "+" and "1.5" both give nullopt.
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Magnitudes up to 2^31 fit; the sign decides which end of the range is allowed.
  std::int64_t magnitude = 0;
  for (const char c : digits) {
    magnitude = magnitude * 10 + (c - '0');
    // Stopping at 2^31 keeps long digit strings from overflowing. "-2147483648" passes both
    // checks, while "2147483648" fails at the next one.
    if (magnitude > 2147483648LL) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::string> click_script(std::string_view id) {
  // The exports action has no script; handle_event deals with it before calling this.
  if (id == kOpenExportsId) return std::nullopt;
  if (id.starts_with(kRoutePrefix)) {
    return "window.__tovikMenu&&window.__tovikMenu.open(" + json_string(id.substr(kRoutePrefix.size())) + ")";
  }
  if (id.starts_with(kThemePrefix)) {
    return "window.__tovikMenu&&window.__tovikMenu.setTheme(" + json_string(id.substr(kThemePrefix.size())) + ")";
  }
  if (id.starts_with(kZoomPrefix)) {
    // A zoom id with a malformed step yields no script, so the click does nothing.
    auto step = parse_zoom_step(id.substr(kZoomPrefix.size()));
    if (!step) return std::nullopt;
    return "window.__tovikZoom&&window.__tovikZoom.step(" + std::to_string(*step) + ")";
  }
  return std::nullopt;
}

void handle_event(webview::App& app, std::string_view id) {
  if (id == kOpenExportsId) {
    open_exports_folder();
    return;
  }
  auto script = click_script(id);
  if (!script || !app.has_window("main")) return;
  app.eval("main", std::move(*script));  // the result is not read; a failure is ignored
}

void open_exports_folder() {
  const auto downloads = dirs::user_dir("DOWNLOAD");
  if (!downloads) return;
  const std::filesystem::path folder = *downloads / "Tovik";
  std::error_code ec;
  // The error_code form keeps a failure from throwing, and xdg-open is launched either way.
  std::filesystem::create_directories(folder, ec);  // an existing folder is fine; a failure too
  process::Options o;
  o.argv = {"xdg-open", folder.string()};
  auto child = process::spawn(o);
  if (!child) return;
  // Not waited for here; reaped when it ends so that no zombie stays behind.
  runtime::Runtime::shared().spawn_blocking([pid = child->pid] { (void)process::wait(pid); });
}

}  // namespace tovik::menu
