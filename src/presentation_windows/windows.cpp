#include "presentation_windows/windows.hpp"

#include <cstdio>
#include <memory>

namespace tovik::presentation_windows {

const std::string_view kFetchGuardScript = R"JS((function () {
  var previousFetch = window.fetch.bind(window);
  window.fetch = function (input, options) {
    var address = (typeof input === "object" && input !== null && "url" in input) ? input.url : String(input);
    if (/^ipc:/i.test(String(address).trimStart())) {
      return Promise.reject(new TypeError("Private controls use message IPC"));
    }
    return previousFetch(input, options);
  };
})();)JS";

namespace {

webview::WindowOptions presentation_options(webview::App& app) {
  webview::App* a = &app;
  webview::WindowOptions o;
  o.label = std::string(kPresentationLabel);
  o.url = "about:blank";
  o.title = std::string(kPresentationTitle);
  o.min_width = kPresentationMinWidth;
  o.min_height = kPresentationMinHeight;
  o.restore_state = false;
  o.on_navigation = [a](const std::string& url) { return presentation_navigation(*a, url); };
  o.on_new_window = [](const webview::NewWindowRequest&) -> std::optional<webview::WindowOptions> {
    return std::nullopt;
  };
  // The document starts without a title: only a change of it reaches the window, so the window
  // keeps "Presentation" until the page names it (the empty title included, once it had another).
  o.on_title = [a, last = std::make_shared<std::string>()](const std::string& title) {
    if (title == *last) return;
    *last = title;
    a->set_title(kPresentationLabel, title);
  };
  o.init_scripts = {std::string(kCloseFocusScript), std::string(kFetchGuardScript)};
  o.on_open_failed = [](const std::string& error) {
    const std::string line = "[presentation] private window could not open: " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  return o;
}

}  // namespace

webview::WindowOptions window_options(const context::WindowConfig& c) {
  webview::WindowOptions o;
  o.label = c.label;
  o.url = c.url;
  o.title = c.title;
  o.width = c.width;
  o.height = c.height;
  o.min_width = c.min_width;
  o.min_height = c.min_height;
  o.max_width = c.max_width;
  o.max_height = c.max_height;
  o.x = c.x;
  o.y = c.y;
  o.visible = c.visible;
  o.focus = c.focus;
  o.resizable = c.resizable;
  o.decorations = c.decorations;
  o.maximized = c.maximized;
  o.drag_drop = c.drag_drop_enabled;
  o.menu = true;  // the application's menu bar
  return o;
}

std::optional<webview::WindowOptions> on_new_window(webview::App& app, const webview::NewWindowRequest& request) {
  if (request.url != "about:blank") return std::nullopt;
  // One at a time; the open one is left as it is (not shown, not focused).
  if (app.has_window(kPresentationLabel)) return std::nullopt;
  return presentation_options(app);
}

bool presentation_navigation(webview::App& app, std::string_view url) {
  if (url == "about:blank") return true;
  if (url == kCloseUrl) {
    app.close(kPresentationLabel);  // as if the user closed it; queued to the event loop
  } else if (url == kFocusUrl) {
    // Each request on its own: a failure of one does not stop the next.
    app.unminimize(kPresentationLabel);
    app.show(kPresentationLabel);
    app.focus(kPresentationLabel);
  }
  return false;
}

Status build(webview::App& app, const std::vector<context::WindowConfig>& windows) {
  webview::App* a = &app;
  for (const auto& config : windows) {
    if (!config.create) continue;
    webview::WindowOptions o = window_options(config);
    o.on_new_window = [a](const webview::NewWindowRequest& r) { return on_new_window(*a, r); };
    // A file dropped on a page that does not take the drop would send the window to the file and
    // the page's unsaved work with it; the page gets drops through its drop events instead.
    o.on_navigation = [](const std::string& url) { return !url.starts_with("file:"); };
    o.on_window_event = [a](webview::WindowEvent e) {
      if (e == webview::WindowEvent::Destroyed && a->has_window(kPresentationLabel)) a->destroy(kPresentationLabel);
    };
    if (auto s = app.create_window(std::move(o)); !s) return s;
  }
  return {};
}

}  // namespace tovik::presentation_windows
