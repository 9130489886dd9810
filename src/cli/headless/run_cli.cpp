// The command-line headless run: one tool job rendered in the off-screen window, written to a file
// or to standard output, ended by the page (cli_done 0, cli_fail 1) or by the watchdog (2).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "cli/headless.hpp"
#include "cli/headless/app.hpp"
#include "cli/headless/commands.hpp"
#include "cli/headless/output.hpp"
#include "cli/headless/window.hpp"
#include "platform/core/fileio.hpp"

namespace tovik::cli {
namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Status write_stdout(const std::vector<std::uint8_t>& bytes) {
  const int e = fileio::write_all(STDOUT_FILENO, bytes.data(), bytes.size());
  return e == 0 ? Status{} : err(std::strerror(e));
}

Status cli_write(const CliJob& job, const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& filename) {
  if (job.stdout) {
    if (auto s = write_stdout(bytes); !s) return s;
    say("tovik: wrote " + std::to_string(bytes.size()) + " bytes to stdout");
    return {};
  }
  // The user's own -o path is used as given; a name the page suggests stays in this directory.
  const std::string path = job.output ? *job.output : filename ? safe_filename(*filename) : "tovik-export";
  if (auto s = write_file(path, bytes); !s) return s;
  say("tovik: wrote " + std::to_string(bytes.size()) + " bytes to " + path);
  return {};
}

void start_watchdog(std::uint64_t secs) {
  try {
    std::thread([secs] {
      std::this_thread::sleep_for(std::chrono::seconds(std::min(secs, kLongestLimitSecs)));
      say("tovik: timed out after " + std::to_string(secs) + "s (no output produced). Set TOVIK_CLI_TIMEOUT to raise it.");
      end_process(2);
    }).detach();
  } catch (const std::system_error&) {
    say("failed to spawn thread");
    end_process(101);
  }
}

}  // namespace

void run_cli(context::AppContext context, CliJob job) {
  const CliJob setup_job = job;
  start_watchdog(watchdog_secs());

  auto app = build_headless_app(context, true);
  if (!app) {
    say("error while running Tovik desktop (cli): " + app.error());
    end_process(101);
  }
  webview::App& a = **app;
  auto capture_and_fetch = make_capture_and_fetch_commands();
  a.set_router([&a, job, capture_and_fetch](const std::string&, const std::string&, wire::Call call,
                                            webview::Responder responder) {
    const std::string& name = call.command;
    if (name == "cli_log") {
      auto args = decode_log(call);
      if (!args) return responder.reject(args.error()), true;
      cli_log(args->level, args->msg);
      return responder.resolve(nullptr), true;
    }
    if (name == "cli_write") {
      auto args = decode_write(call);
      if (!args) return responder.reject(args.error()), true;
      if (auto s = cli_write(job, args->bytes, args->filename); !s) return responder.reject(s.error()), true;
      return responder.resolve(nullptr), true;
    }
    if (name == "cli_done") end_process(0);
    if (name == "cli_fail") {
      auto message = decode_fail(call);
      if (!message) return responder.reject(message.error()), true;
      say("tovik: " + *message);
      end_process(1);
    }
    return route_capture_and_fetch_command(capture_and_fetch, std::move(call), std::move(responder));
  });
  a.post([&a, setup_job] {
    if (auto s = build_offscreen_window(a, setup_job); !s) {
      say("Failed to setup app: error encountered during setup hook: " + s.error());
      end_process(101);
    }
  });
  a.run();
  // The loop only ends here when the window went away from outside before the page said it was done.
  end_process(1);
}

}  // namespace tovik::cli
