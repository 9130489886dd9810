#include "cli/headless/app.hpp"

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

bool route_shared_command(webview::App&, const wire::Call&, const webview::Responder&) { return false; }

}  // namespace tovik::cli
