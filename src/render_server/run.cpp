// The render-server mode: a loopback listener announced in render.json, one off-screen render window
// per request, alive across renders until the idle limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "cli/headless/app.hpp"
#include "cli/headless/commands.hpp"
#include "cli/headless/output.hpp"
#include "cli/headless/window.hpp"
#include "platform/core/dirs.hpp"
#include "platform/core/text.hpp"
#include "platform/core/trace.hpp"
#include "render_server/advert.hpp"
#include "render_server/protocol.hpp"
#include "render_server/render_server.hpp"
#include "render_server/serve.hpp"
#include "render_server/slot.hpp"

namespace tovik::render_server {
namespace {

[[noreturn]] void fatal(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(nullptr);
  std::_Exit(101);
}

struct Server {
  webview::App& app;
  RenderSlot slot;
};

// The render step, on the server thread: install the job, have the UI thread open its window, wait
// for the outcome, then close the window and empty the slot.
Outcome handle_connection(Server& server, const cli::CliJob& job) {
  auto channel = std::make_shared<OutcomeChannel>();
  switch (server.slot.install(channel, job.output)) {
    case RenderSlot::Install::Broken: return Outcome{Outcome::Failed{"the render slot is unavailable"}};
    case RenderSlot::Install::Busy: return Outcome{Outcome::Failed{"another render is already running"}};
    case RenderSlot::Install::Installed: break;
  }
  trace::mark("render begin " + job.tool_id);
  server.app.post([&server, job] {
    trace::mark("window build");
    // A window left from an earlier job that did not go in time must not block or feed this one.
    if (server.app.has_window("main")) server.app.destroy("main");
    if (auto s = cli::build_offscreen_window(server.app, job); !s) {
      server.slot.finish(Outcome{Outcome::Failed{"could not open the render window: " + s.error()}});
      return;
    }
    // Only this window's web view may deliver the job.
    server.slot.bind_view(server.app.view_id("main").value_or(0));
    trace::mark("window built");
  });
  const std::uint64_t n = cli::watchdog_secs();
  auto outcome = channel->receive(std::chrono::seconds(std::min(n, cli::kLongestLimitSecs)));
  if (!outcome) {
    outcome = Outcome{Outcome::Failed{"the render did not finish within " + std::to_string(n) +
                                      "s. Set TOVIK_RENDER_IDLE aside and raise TOVIK_CLI_TIMEOUT to give it longer."}};
  }
  trace::mark("render outcome");
  // The destroy is queued behind this task; the task queued after it says when it has run, so a
  // window that goes at once is not waited for a whole polling step.
  auto destroyed = std::make_shared<std::promise<void>>();
  std::future<void> carried_out = destroyed->get_future();
  server.app.post([&server, destroyed] {
    if (server.app.has_window("main")) server.app.destroy("main");
    server.app.post([destroyed] { destroyed->set_value(); });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  carried_out.wait_until(deadline);
  while (server.app.has_window("main") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  server.slot.clear();
  trace::mark("render end");
  return std::move(*outcome);
}

// Setup: listener, token, advert, idle thread, server thread. Returns the step's message on failure.
Status setup(Server& server, const std::string& version) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return err(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(listener);
    return err(std::strerror(e));
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  auto token = fresh_token();
  if (!token) fatal("tovik: the system's random source failed");
  const auto data_dir = dirs::app_data_dir();
  if (!data_dir) {
    ::close(listener);
    return err("no app data directory: neither XDG_DATA_HOME nor HOME is set");
  }
  const std::string text = advert_text(static_cast<std::uint64_t>(::getpid()), port, *token, version);
  if (auto s = write_advert(*data_dir, text, *token); !s) {
    ::close(listener);
    return s;
  }
  LAST_ACTIVITY.store(now_ms(), std::memory_order_relaxed);
  try {
    if (const std::uint64_t idle = idle_limit_secs(); idle != 0) start_idle_watchdog(idle);
    const std::string line = "tovik: render server listening on 127.0.0.1:" + std::to_string(port) + " (" +
                             text::utf8_lossy((*data_dir / "render.json").string()) + ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::thread([&server, listener, token = *token, version] {
      serve(listener, token, version, [&server](const cli::CliJob& job) { return handle_connection(server, job); });
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return {};
}

}  // namespace

void run(context::AppContext context) {
  const std::string version = context.config.version;
  auto built = cli::build_headless_app(context, false);
  if (!built) fatal("error while running Tovik desktop (render server): " + built.error());
  webview::App& app = **built;
  static Server* server = nullptr;
  server = new Server{app, {}};  // lives for the process: the server thread holds it

  auto capture_and_fetch = cli::make_capture_and_fetch_commands();  // one capture session for every request
  app.set_router([&app, capture_and_fetch](const std::string&, const std::string&, wire::Call call,
                                           webview::Responder responder) {
    Server& s = *server;
    const std::string& name = call.command;
    const std::uint64_t view = call.view_id;
    if (name == "cli_log") {
      auto args = cli::decode_log(call);
      if (!args) return responder.reject(args.error()), true;
      cli::cli_log(args->level, args->msg);
      return responder.resolve(nullptr), true;
    }
    if (name == "cli_write") {
      auto args = cli::decode_write(call);
      if (!args) return responder.reject(args.error()), true;
      trace::mark("cli_write decoded");
      if (auto r = s.slot.cli_write(view, std::move(args->bytes), std::move(args->filename)); !r)
        return responder.reject(r.error()), true;
      trace::mark("cli_write written");
      return responder.resolve(nullptr), true;
    }
    if (name == "cli_done") {
      s.slot.cli_done(view);
      return responder.resolve(nullptr), true;
    }
    if (name == "cli_fail") {
      auto message = cli::decode_fail(call);
      if (!message) return responder.reject(message.error()), true;
      s.slot.cli_fail(view, std::move(*message));
      return responder.resolve(nullptr), true;
    }
    return cli::route_capture_and_fetch_command(capture_and_fetch, std::move(call), std::move(responder));
  });
  app.on_exit([] { clear_advert(); });
  app.post([&app, version] {
    if (auto s = setup(*server, version); !s) {
      fatal("Failed to setup app: error encountered during setup hook: " + s.error());
    }
    (void)app;
  });
  const int status = app.run();
  clear_advert();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tovik::render_server
