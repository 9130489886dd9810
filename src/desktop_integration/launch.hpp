#pragma once
// Launch arguments of the first start and of every later start, turned into desktop events.
#include <string>
#include <vector>

#include "desktop_integration/app.hpp"

namespace tovik::desktop_integration {

// Queues the events the arguments call for (queue_launch_arguments), then brings the main window
// forward. Never fails.
void classify_argv(const App& app, const std::vector<std::string>& args);

}  // namespace tovik::desktop_integration
