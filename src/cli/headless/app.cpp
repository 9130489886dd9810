#include "cli/headless/app.hpp"

#include <cstdlib>

#include "capture/commands.hpp"
#include "context/command_authority.hpp"
#include "platform/core/dirs.hpp"
#include "platform/webview/extensions.hpp"
#include "remote_fetch/commands.hpp"

namespace tovik::cli {

Result<std::unique_ptr<webview::App>> build_headless_app(context::AppContext& context, bool exit_on_last_window) {
  context.config.app.windows.clear();
  // A headless window is never shown, so rasterizing its page on the GPU only costs: without a GPU
  // (a server, a virtual display) the GL behind it is a software one, slower than the CPU path (a
  // warm render measured some 15 ms quicker, bench/headless). The web process inherits this; a value
  // the user set stays.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  webview::App::Options options;
  const context::Assets assets = context.assets;
  options.assets = [assets](std::string_view path) -> std::optional<std::string> {
    auto bytes = assets.get(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  // The grant follows the label: the off-screen window `main` holds the main window's, as far as
  // this mode's extensions go (a granted command of another extension is then unknown).
  const auto authority = context::window_authority(context.command_authority);
  options.authority = authority;
  options.exit_on_last_window = exit_on_last_window;
  // The render server opens a window per request: keep one web process warm for all of them.
  options.share_web_process = !exit_on_last_window;
  auto app = webview::App::create(std::move(options));
  if (!app) return app;
  // The framework's core commands, and the file-system extension alone, with the desktop's scope.
  const auto scope = context::granted_fs_scope(*authority);
  const context::Config& config = context.config;
  webview::extensions::register_core(**app, {config.product_name, config.version, config.identifier}, scope);
  webview::extensions::register_fs(**app, scope);
  // No dialog extension here and nobody to answer WebKit's own modals: a page's alert, confirm or
  // prompt would otherwise hold the render until the watchdog ends it.
  (*app)->silence_script_dialogs(webview::App::SilentDialogs::All);
  return app;
}

presentation_windows::CommandTable capture_and_fetch_rows(capture::CaptureSession session) {
  using presentation_windows::task_row;
  presentation_windows::CommandTable t;
  // Copies of a capture session share its slot, lock and flag.
  t["capture_page"] = task_row([session](const wire::Call& c) mutable {
    return capture::capture_page_command(c, dirs::app_local_data_dir(), session);
  });
  t["capture_page_pdf"] = task_row([session](const wire::Call& c) mutable {
    return capture::capture_page_pdf_command(c, dirs::app_local_data_dir(), session);
  });
  // The response leaves already written as JSON: a large body never becomes a JSON value.
  t["remote_fetch"] = presentation_windows::Command{
      presentation_windows::Runs::Task,
      [](const wire::Call& c, const webview::Responder& r) { r.settle_json(remote_fetch::remote_fetch_command_json(c)); }};
  return t;
}

CaptureAndFetchCommands make_capture_and_fetch_commands() {
  return std::make_shared<const presentation_windows::CommandTable>(capture_and_fetch_rows(capture::CaptureSession{}));
}

bool route_capture_and_fetch_command(const CaptureAndFetchCommands& rows, wire::Call call,
                                     webview::Responder responder) {
  // A task still running when a render window goes away finishes on its own; its answer is dropped.
  static const presentation_windows::Spawn pool = presentation_windows::blocking_pool();
  return presentation_windows::dispatch(rows, pool, std::move(call), std::move(responder));
}

}  // namespace tovik::cli
