#pragma once
// What the desktop integration needs of the running application, handed in by the desktop
// start-up. Copies share the same state; every hook may be called from any thread unless noted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_integration/events.hpp"
#include "platform/core/result.hpp"

namespace tovik::desktop_integration {

// An RGBA image (width * height * 4 bytes).
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

// The application-indicator libraries the tray tries, first found wins.
inline const std::vector<std::string> kIndicatorLibraries = {
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so", "libappindicator3.so"};

struct App {
  std::shared_ptr<DesktopEvents> events;
  // Runs `work` on the UI thread and returns once it has run (at once when called there).
  std::function<void(const std::function<void()>& work)> run_on_ui;
  // Shows the web-view window labelled "main" and gives it the input focus, posting to the UI
  // thread when needed; nothing when there is no such window. Outcomes are ignored.
  std::function<void()> present_main;
  // The application's default window icon; absent when it has none.
  std::function<std::optional<Icon>()> default_icon;
  // The orderly exit of the application with status 0 (the tray's "Quit").
  std::function<void()> quit;
  // A built-in web asset by key ("catalog/tools/index.json"), decompressed; absent when missing.
  std::function<std::optional<std::string>(std::string_view key)> asset;
  // Renders one tool to a file in a child process and waits (render_server::render_via_child).
  std::function<Status(const std::string& tool_url, const std::string& out_path)> render;
  // Runs `task` on a worker thread; may block there (the bus methods, `Render` among them).
  std::function<void(std::function<void()> task)> spawn;
  // Where the tray looks for an application-indicator library.
  std::vector<std::string> indicator_libraries = kIndicatorLibraries;
};

}  // namespace tovik::desktop_integration
