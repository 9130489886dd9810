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
  // The render server opens a window per request: keep one web process warm for all of them.
  options.share_web_process = !exit_on_last_window;
  return webview::App::create(std::move(options));
}

std::shared_ptr<SharedCommandState> make_shared_command_state() {
  return std::make_shared<SharedCommandState>(SharedCommandState{{}, dirs::app_local_data_dir()});
}

bool route_shared_command(const std::shared_ptr<SharedCommandState>& state, const wire::Call& call,
                          const webview::Responder& responder) {
  // A task still running when a render window goes away finishes on its own; its answer is dropped.
  auto& pool = runtime::Runtime::shared();
  if (call.command == "capture_page") {
    pool.spawn_blocking([state, call, responder] {
      responder.settle(capture::capture_page_command(call, state->app_local_data, state->capture_session));
    });
  } else if (call.command == "capture_page_pdf") {
    pool.spawn_blocking([state, call, responder] {
      responder.settle(capture::capture_page_pdf_command(call, state->app_local_data, state->capture_session));
    });
  } else if (call.command == "remote_fetch") {
    // The answer goes out as text: a large body never becomes a JSON value.
    pool.spawn_blocking([call, responder] {
      auto text = remote_fetch::remote_fetch_command_json(call);
      if (text) {
        responder.resolve_json(std::move(*text));
      } else {
        responder.reject(text.error());
      }
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace tovik::cli
