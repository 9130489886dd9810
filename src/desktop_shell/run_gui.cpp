// The desktop start-up of the desktop and search-provider modes: the application with its
// extensions, the shared state, the menu bar and the command router; then, on the first turn of the
// event loop, the windows, the launch arguments and the session-bus services.
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "context/command_authority.hpp"
#include "desktop_integration/host/host.hpp"
#include "desktop_integration/launch.hpp"
#include "desktop_shell/commands.hpp"
#include "desktop_shell/handover.hpp"
#include "lib/gui.hpp"
#include "menu/menu.hpp"
#include "platform/core/dirs.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/webview/extensions.hpp"
#include "platform/webview/single_instance.hpp"
#include "platform/webview/updater.hpp"
#include "presentation_windows/router.hpp"
#include "presentation_windows/windows.hpp"

namespace tovik {
namespace {

constexpr int kStartFailed = 101;

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void fail(const std::string& message) {
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  end_process(kStartFailed);
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The process's own arguments, program name first (run() keeps no copy; the kernel does).
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (const char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

webview::updater::Settings updater_settings(const context::Config& config) {
  webview::updater::Settings s;
  s.current_version = config.version;
  std::string configured;
  if (auto it = config.extension_settings.find("updater");
      it != config.extension_settings.end() && it->second.is_object()) {
    if (auto e = it->second.find("endpoints"); e != it->second.end() && e->is_array()) {
      for (const auto& url : *e)
        if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
    }
    if (auto k = it->second.find("pubkey"); k != it->second.end() && k->is_string()) configured = k->get<std::string>();
  }
  s.pubkey = webview::updater::pubkey_setting(configured);
  return s;
}

std::vector<std::string> deep_link_schemes(const context::Config& config) {
  std::vector<std::string> schemes;
  if (auto it = config.extension_settings.find("deep-link"); it != config.extension_settings.end()) {
    const auto& j = it->second;
    if (j.contains("desktop") && j["desktop"].contains("schemes") && j["desktop"]["schemes"].is_array()) {
      for (const auto& s : j["desktop"]["schemes"])
        if (s.is_string()) schemes.push_back(s.get<std::string>());
    }
  }
  return schemes;
}

}  // namespace

void run_gui(context::AppContext context_in, bool search_provider) {
  // The context lives as long as the process: handlers keep references into it.
  auto* context = new context::AppContext(std::move(context_in));

  // Hidden windows for the search provider; the setup step creates the windows from a copy.
  auto& configured = context->config.app.windows;
  if (search_provider) {
    for (auto& w : configured) w.visible = false;
  }
  std::vector<context::WindowConfig> window_copy = configured;
  for (auto& w : configured) w.create = false;

  // The application (event loop) and its extensions.
  webview::App::Options options;
  const context::Assets assets = context->assets;
  options.assets = [assets](std::string_view path) -> std::optional<std::string> {
    auto bytes = assets.get(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  const std::shared_ptr<const permissions::CommandAuthority> authority =
      context::window_authority(context->command_authority);
  options.authority = authority;
  options.exit_on_last_window = true;
  const auto config_dir = dirs::app_config_dir();
  if (config_dir) options.window_state_file = *config_dir / ".window-state.json";

  auto built = webview::App::create(std::move(options));
  if (!built) fail("error while building Tovik desktop: " + built.error());
  webview::App& app = **built;
  built->release();  // owned by the process from here on

  // The shared state, created empty.
  auto* state = new desktop_shell::SharedState();

  // The initial menu bar, from the empty description.
  if (auto s = menu::set_menu_data(app, menu::MenuData{}); !s) fail("error while building Tovik desktop: " + s.error());

  // What the desktop integration needs of the application (this thread runs the loop).
  const desktop_integration::App desktop = desktop_integration::host_app(app, *context, state->events);

  // The command router and the setup step (run on the first turn of the event loop, before any
  // hand-over can post its work).
  app.set_router(presentation_windows::main_commands(desktop_shell::desktop_commands(
      *state, [&app](const menu::MenuData& data) { return menu::set_menu_data(app, data); })));
  const std::vector<std::string> own_args = own_arguments();
  app.post([&app, desktop, window_copy = std::move(window_copy), search_provider, own_args]() mutable {
    if (auto s = presentation_windows::build(app, window_copy); !s) {
      fail("Failed to setup app: error encountered during setup hook: " + s.error());
    }
    desktop_integration::start_services(
        desktop, std::vector<std::string>(own_args.begin() + (own_args.empty() ? 0 : 1), own_args.end()),
        search_provider);
    window_copy.clear();
  });

  // The framework extensions, in their order.
  const context::Config& config = context->config;
  const auto state_file = config_dir ? *config_dir / ".window-state.json" : std::filesystem::path(".window-state.json");
  auto scope = context::granted_fs_scope(*authority);
  // Image commands read files only inside the same scope as the file-system commands.
  webview::extensions::register_core(app, {config.product_name, config.version, config.identifier}, scope);
  webview::extensions::register_window_state(app, state_file);
  webview::extensions::register_dialog(app, scope);
  webview::extensions::register_fs(app, scope);
  std::string cwd;
  {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec).string();
  }
  auto claim = webview::single_instance::claim(config.identifier, own_args, cwd,
                                               [desktop](webview::single_instance::Handover h) {
                                                 desktop_integration::classify_argv(
                                                     desktop, desktop_shell::handover_arguments(h.argv, h.cwd));
                                               });
  if (!claim) {
    // Without a session bus there is no second-start hand-over; the desktop still runs.
    say("[desktop] single instance unavailable: " + claim.error());
  } else if (claim->handed_over) {
    end_process(0);
  }
  static std::unique_ptr<webview::single_instance::Guard> guard;
  if (claim) guard = std::move(claim->primary);
  app.on_exit([] {
    if (guard) guard->release();
  });
  webview::extensions::register_deep_link(app, deep_link_schemes(config),
                                          std::vector<std::string>(own_args.begin() + (own_args.empty() ? 0 : 1),
                                                                   own_args.end()));
  webview::updater::register_updater(app, updater_settings(config));
  webview::extensions::register_process(app);
  webview::extensions::register_notification(app, config.product_name);

  // The event loop; the application ends with status 0 when its last window is gone.
  end_process(app.run());
}

}  // namespace tovik
