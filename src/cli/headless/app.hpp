#pragma once
// The application of the headless modes: no configured window, the built-in web application under
// the app scheme, the file-system extension only, and the mode's own command router.
#include <memory>

#include "capture/session.hpp"
#include "context/context.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app.hpp"

namespace tovik::cli {

// Builds the application for a headless mode; `exit_on_last_window` is false for the render
// server, which outlives each render window.
Result<std::unique_ptr<webview::App>> build_headless_app(context::AppContext& context, bool exit_on_last_window);

// What the capture and fetch commands of the headless windows are lent: one capture session per
// mode (the command-line run's one job, or the whole render server) and the local-data folder that
// holds the saved sign-in profile. The sign-in browser cannot be opened here, so its slot stays empty.
struct SharedCommandState {
  capture::CaptureSession capture_session;
  capture::AppDir app_local_data;
};
std::shared_ptr<SharedCommandState> make_shared_command_state();

// `capture_page`, `capture_page_pdf` and `remote_fetch` for any web view of a headless application:
// each call becomes one task on the pool for blocking work and answers through `responder`; false
// when `call` is none of them. Nothing of the work runs on the UI thread.
bool route_shared_command(const std::shared_ptr<SharedCommandState>& state, const wire::Call& call,
                          const webview::Responder& responder);

}  // namespace tovik::cli
