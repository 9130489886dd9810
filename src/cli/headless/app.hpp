#pragma once
// The application of the headless modes: no configured window, the built-in web application under
// the app scheme, the file-system extension only, and the mode's own command router.
#include <memory>

#include "context/context.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app.hpp"

namespace tovik::cli {

// Builds the application for a headless mode; `exit_on_last_window` is false for the render
// server, which outlives each render window.
Result<std::unique_ptr<webview::App>> build_headless_app(context::AppContext& context, bool exit_on_last_window);

// The shared commands of every headless window (capture and fetch) that exist in this build;
// false when `call` is not one of them.
bool route_shared_command(webview::App& app, const wire::Call& call, const webview::Responder& responder);

}  // namespace tovik::cli
