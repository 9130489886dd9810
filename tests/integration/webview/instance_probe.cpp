// A small program on the web-view layer as the desktop mode uses it: single instance over the session
// bus, deep links among the launch arguments, and the window-state store for its window `main`.
// It reports on standard output, one JSON object a line:
//   {"ready": {"width", "height", "links", "pid", "restarted"}}   the window's page has loaded
//   {"resized": {"width", "height"}}          the window's size changed
//   {"handover": {"argv", "cwd", "argv_bytes", "cwd_bytes"}}   a later start handed its arguments over
//   {"exit": status}                          the event loop ended
// A later start exits 0 once its arguments are handed over; "--close" among them closes `main`.
// With "--restart", the first run's page calls plugin:process|restart once (PROBE_RESTARTED marks
// the new run).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "context/permissions/authority.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/extensions.hpp"
#include "platform/webview/single_instance.hpp"

using namespace tovik;
using namespace tovik::webview;
using nlohmann::json;

namespace {
std::mutex out_mu;
void report(const json& j) {
  std::lock_guard lock(out_mu);
  std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();

  App* app_ptr = nullptr;
  std::mutex app_mu;
  auto claim = single_instance::claim("app.tovik.Desktop", args, cwd, [&](single_instance::Handover h) {
    // Also byte for byte: the arguments and the directory need not be UTF-8.
    json argv_bytes = json::array();
    for (const auto& a : h.argv) argv_bytes.push_back(std::vector<std::uint8_t>(a.begin(), a.end()));
    report({{"handover", {{"argv", h.argv},
                          {"cwd", h.cwd},
                          {"argv_bytes", argv_bytes},
                          {"cwd_bytes", std::vector<std::uint8_t>(h.cwd.begin(), h.cwd.end())}}}});
    bool close = std::find(h.argv.begin(), h.argv.end(), "--close") != h.argv.end();
    std::lock_guard lock(app_mu);
    if (close && app_ptr != nullptr) app_ptr->close("main");
  });
  if (!claim) {
    std::fprintf(stderr, "probe: %s\n", claim.error().c_str());
    return 1;
  }
  if (claim->handed_over) return 0;

  App::Options o;
  o.assets = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") {
      return std::string(
          "<!doctype html><title>loaded</title><p>probe</p><script>"
          "if (location.hash === '#restart')"
          "  setTimeout(() => window.__TOVIK__.invoke('plugin:process|restart'), 500);"
          "</script>");
    }
    return std::nullopt;
  };
  o.window_state_file = extensions::window_state_path();
  o.authority = std::make_shared<permissions::CommandAuthority>(permissions::build_main_authority());
  auto created = App::create(std::move(o));
  if (!created) {
    std::fprintf(stderr, "probe: %s\n", created.error().c_str());
    return 1;
  }
  App& app = **created;
  {
    std::lock_guard lock(app_mu);
    app_ptr = &app;
  }
  auto guard = std::move(claim->primary);
  app.on_exit([&] { guard->release(); });
  extensions::register_process(app);
  const bool restarted = std::getenv("PROBE_RESTARTED") != nullptr;
  const bool restart = !restarted && std::find(args.begin(), args.end(), "--restart") != args.end();
  if (restart) setenv("PROBE_RESTARTED", "1", 1);

  const std::vector<std::string> links =
      extensions::deep_links({"tovik"}, std::vector<std::string>(args.begin() + 1, args.end()));
  bool ready = false;
  WindowOptions w;
  w.label = "main";
  w.title = "instance-probe";
  if (restart) w.url = "index.html#restart";
  w.on_title = [&](const std::string& title) {
    if (ready || title != "loaded") return;
    ready = true;
    auto info = app.window_info("main");
    report({{"ready",
             {{"width", info->width}, {"height", info->height}, {"links", links}, {"pid", getpid()},
              {"restarted", restarted}, {"exe", std::filesystem::read_symlink("/proc/self/exe", ec).string()}}}});
  };
  w.on_window_event = [&](WindowEvent e) {
    if (e != WindowEvent::Resized || !ready) return;
    auto info = app.window_info("main");
    if (info) report({{"resized", {{"width", info->width}, {"height", info->height}}}});
  };
  if (auto s = app.create_window(std::move(w)); !s) {
    std::fprintf(stderr, "probe: %s\n", s.error().c_str());
    return 1;
  }
  int status = app.run();
  {
    std::lock_guard lock(app_mu);
    app_ptr = nullptr;
  }
  report({{"exit", status}});
  return status;
}
