#pragma once
// The desktop integration inside the running desktop application. The desktop start-up calls, in
// this order:
//   1. before the event loop: create the shared DesktopEvents and keep it for the process's life,
//      and host_app() on the thread that will run the loop (any time after the web-view
//      application exists, so the single-instance callback can be given the result);
//   2. in the setup step, on the UI thread, after the windows exist: start_services() with the
//      launch arguments after the program name;
//   3. for every later start handed over by the single-instance extension (on its bus thread):
//      classify_handover() with the later start's whole argument list;
//   4. for every click of the menu bar: handle_tray_menu() (focus.hpp) with the item's id; it acts
//      only on the tray's own ids.
#include <memory>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "desktop_integration/app.hpp"
#include "platform/webview/app.hpp"

namespace tovik::desktop_integration {

// The application as the integration sees it. Call on the UI thread (the one that runs, or will
// run, `ui`'s loop): that thread is taken as the UI thread from then on. `ui` and `events` must outlive every use, which
// holds when both live until the process ends. The context is copied (its assets and icon are views
// of the executable's read-only data).
App host_app(webview::App& ui, const context::AppContext& context, std::shared_ptr<DesktopEvents> events);

// The setup step's part: hands the launch arguments to classify_argv (not in search-provider mode),
// then starts the session-bus services. UI thread, once.
void start_services(const App& app, const std::vector<std::string>& launch_args, bool search_provider);

}  // namespace tovik::desktop_integration
