#include "cli/headless/app.hpp"

#include "capture/commands.hpp"
#include "platform/core/dirs.hpp"
#include "platform/runtime/runtime.hpp"
#include "remote_fetch/commands.hpp"

namespace tovik::cli {

Result<std::unique_ptr<webview::App>> build_headless_app(context::AppContext& context, bool exit_on_last_window) {
  context.config.app.windows.clear();
  webview::App::Options options;
  const context::Assets assets = context.assets;
  options.assets = [assets](std::string_view path) -> std::optional<std::string> {
    auto bytes = assets.get(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  options.exit_on_last_window = exit_on_last_window;
  return webview::App::create(std::move(options));
}

std::shared_ptr<SharedCommandState> make_shared_command_state() {
  return std::make_shared<SharedCommandState>(SharedCommandState{{}, dirs::app_local_data_dir()});
}

bool route_shared_command(const std::shared_ptr<SharedCommandState>& state, const wire::Call& call,
                          const webview::Responder& responder) {
  using Handler = Result<wire::ordered_json> (*)(const wire::Call&, SharedCommandState&);
  static constexpr std::pair<std::string_view, Handler> kRows[] = {
      {"capture_page",
       [](const wire::Call& c, SharedCommandState& s) {
         return capture::capture_page_command(c, s.app_local_data, s.capture_session);
       }},
      {"capture_page_pdf",
       [](const wire::Call& c, SharedCommandState& s) {
         return capture::capture_page_pdf_command(c, s.app_local_data, s.capture_session);
       }},
      {"remote_fetch", [](const wire::Call& c, SharedCommandState&) { return remote_fetch::remote_fetch_command(c); }},
  };
  for (const auto& [name, handler] : kRows) {
    if (call.command != name) continue;
    // A task still running when a render window goes away finishes on its own; its answer is dropped.
    runtime::Runtime::shared().spawn_blocking(
        [state, call, responder, handler = handler] { responder.settle(handler(call, *state)); });
    return true;
  }
  return false;
}

}  // namespace tovik::cli
