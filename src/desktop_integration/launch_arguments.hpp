#pragma once
// Launch arguments of the first start and of every later start, turned into desktop events.
#include <string>
#include <vector>

#include "desktop_integration/events.hpp"

namespace tovik::desktop_integration {

// Queues a deepLink event per "tovik://" argument and an openFile (or, after a known
// "--open-with=" utility, an openUtilityFile) event per argument naming a regular file, by its
// canonical path. Other arguments are ignored.
void queue_launch_arguments(DesktopEvents& events, const std::vector<std::string>& args);

}  // namespace tovik::desktop_integration
