#pragma once
// The application of the headless modes: no configured window, the built-in web application under
// the app scheme, the main window's grant, the framework's core commands and the file-system
// extension only, and the mode's own command router.
#include <memory>

#include "capture/session.hpp"
#include "context/context.hpp"
#include "presentation_windows/router.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app.hpp"

namespace tovik::cli {

// Builds the application for a headless mode; `exit_on_last_window` is false for the render
// server, which outlives each render window.
Result<std::unique_ptr<webview::App>> build_headless_app(context::AppContext& context, bool exit_on_last_window);

// `capture_page`, `capture_page_pdf` and `remote_fetch`: one glue for every windowed mode (the
// desktop's main window and both headless windows), lent `session`. All three are task rows.
presentation_windows::CommandTable capture_and_fetch_rows(capture::CaptureSession session);

// The rows above with a fresh capture session, one per headless mode (the command-line run's one
// job, or the whole render server). The sign-in browser cannot be opened there, so its slot stays
// empty.
using CaptureAndFetchCommands = std::shared_ptr<const presentation_windows::CommandTable>;
CaptureAndFetchCommands make_capture_and_fetch_commands();

// Serves those rows to any web view of a headless application, each call as one task on the pool
// for blocking work; false when `call` is none of them. Nothing of the work runs on the UI thread.
bool route_capture_and_fetch_command(const CaptureAndFetchCommands& rows, wire::Call call,
                                     webview::Responder responder);

}  // namespace tovik::cli
