#pragma once

namespace tovik {
// Classifies the command line, answers help/version/usage errors, builds the application context
// and hands it to the chosen run mode. Returns the process's exit status.
int run(int argc, char** argv);
}  // namespace tovik
