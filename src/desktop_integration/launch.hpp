#pragma once
// Launch arguments of the first start and of every later start, turned into desktop events.
#include <string>
#include <vector>

#include "desktop_integration/app.hpp"

namespace tovik::desktop_integration {

// Queues a deepLink event per "tovik://" argument and an openFile (or, after a known
// "--open-with=" utility, an openUtilityFile) event per argument naming a regular file, by its
// canonical path; then brings the main window forward. Never fails; other arguments are ignored.
void classify_argv(const App& app, const std::vector<std::string>& args);

// A later start handed over by the single-instance extension: its whole argument list, program
// name first. The arguments after the name go to classify_argv; an empty list does nothing.
// Relative paths are tested against this process's working directory.
void classify_handover(const App& app, const std::vector<std::string>& argv);

}  // namespace tovik::desktop_integration
