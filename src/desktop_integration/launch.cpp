/*
 * Turns launch arguments into desktop events when the app has a queue, then focuses the main
 * window.
 */
#include "desktop_integration/launch.hpp"

#include "desktop_integration/focus.hpp"
#include "desktop_integration/launch_arguments.hpp"

namespace tovik::desktop_integration {

void classify_argv(const App& app, const std::vector<std::string>& args) {
  if (app.events) queue_launch_arguments(*app.events, args);
  focus_main(app);
}

}  // namespace tovik::desktop_integration
