#pragma once
// The companion program launcher: forwards a companion verb and everything after it to `tovik-cli`
// beside the executable, with the locations it needs in its environment.
#include <string>
#include <vector>

#include "context/context.hpp"

namespace tovik::cli {

// Runs `tovik-cli` with `args` (verb first), sharing the standard streams, and ends the process with
// its status (126 when a signal ended it). Exit 3 when the program is missing, 1 when it cannot be
// started or the executable's own path is unknown. Adds TOVIK_SIDECAR_HOME (when the resource
// directory holds cli-lib/dist/cli.js), TOVIK_ROOT (only when unset; the exported content root) and
// TOVIK_DESKTOP_BIN (this executable).
[[noreturn]] void run_sidecar(context::AppContext context, std::vector<std::string> args);

}  // namespace tovik::cli
