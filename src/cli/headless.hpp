#pragma once
// The headless tool run: renders one tool job in an off-screen window and ends the process with
// status 0 (done), 1 (the page failed) or 2 (watchdog). Returns only if its event loop returns.
#include "cli/mode.hpp"
#include "context/context.hpp"

namespace tovik::cli {

void run_cli(context::AppContext context, CliJob job);

}  // namespace tovik::cli
