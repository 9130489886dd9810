#pragma once
// The headless tool window shared by the command-line run and the render server: labelled `main`,
// shown far outside every screen, on the built-in web application with the job's init script.
#include "cli/mode.hpp"
#include "platform/core/result.hpp"

namespace tovik::webview {
class App;
}

namespace tovik::cli {

// The init script of this job, with the page bridge's invoke function.
std::string build_init_script(const CliJob& job);

// UI thread. The window's build error unchanged on failure.
Status build_offscreen_window(webview::App& app, const CliJob& job);

}  // namespace tovik::cli
