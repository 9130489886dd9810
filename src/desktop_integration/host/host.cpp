#include "desktop_integration/host/host.hpp"

#include <future>
#include <thread>

#include "desktop_integration/dbus/services.hpp"
#include "desktop_integration/launch.hpp"
#include "platform/runtime/runtime.hpp"
#include "render_server/child.hpp"

namespace tovik::desktop_integration {

App host_app(webview::App& ui, const context::AppContext& context, std::shared_ptr<DesktopEvents> events) {
  App app;
  app.events = std::move(events);

  const auto ui_thread = std::this_thread::get_id();
  webview::App* view = &ui;
  app.run_on_ui = [view, ui_thread](const std::function<void()>& work) {
    if (std::this_thread::get_id() == ui_thread) return work();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    view->post([&work, done] {
      try {
        work();
      } catch (...) {
        // `work` reports its own failures; nothing may escape into the event loop.
      }
      done->set_value();
    });
    finished.wait();
  };
  // Posted even from the UI thread, so a caller inside a menu handler or the setup step is not
  // re-entered.
  app.present_main = [view] {
    view->post([view] {
      if (!view->has_window("main")) return;
      view->show("main");
      view->focus("main");
    });
  };

  const context::Icon icon = context.default_window_icon;
  app.default_icon = [icon]() -> std::optional<Icon> {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.empty()) return std::nullopt;
    return Icon{std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()), icon.width, icon.height};
  };
  app.quit = [view] { view->exit(0); };
  const context::Assets assets = context.assets;
  // The asset resolver's rule (the key, else its ".html", "/index.html" and "index.html"), then the
  // decompressed bytes of the key it settled on.
  app.asset = [assets](std::string_view key) -> std::optional<std::string> {
    const auto resolved = assets.resolve(key);
    if (!resolved) return std::nullopt;
    auto bytes = assets.get(*resolved);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  app.render = [](const std::string& tool_url, const std::string& out_path) {
    return render_server::render_via_child(tool_url, out_path);
  };
  // The bus calls run on the blocking pool, which grows: a `Render` waits up to its time limit for
  // the child, and several of them must never hold back a search.
  app.spawn = [](std::function<void()> task) { runtime::Runtime::shared().spawn_blocking(std::move(task)); };
  return app;
}

void start_services(const App& app, const std::vector<std::string>& launch_args, bool search_provider) {
  if (!search_provider) classify_argv(app, launch_args);
  dbus::serve(app);
}

}  // namespace tovik::desktop_integration
