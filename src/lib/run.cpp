#include "lib/run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/headless.hpp"
#include "cli/mode.hpp"
#include "cli/sidecar.hpp"
#include "lib/context_thread.hpp"
#include "lib/gui.hpp"
#include "lib/usage.hpp"
#include "platform/core/text.hpp"
#include "render_server/render_server.hpp"
#include "root_export/root_export.hpp"

namespace tovik {

namespace {
constexpr int kUsageStatus = 64;
constexpr int kStartFailed = 101;

// Writes all of `text` to `stream` and flushes it; a failure (a closed pipe, a full disk) stops the
// start with status 101 and a line naming the stream.
void write_or_die(std::FILE* stream, const char* name, std::string_view text) {
  errno = 0;
  const bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  if (!ok) {
    const int e = errno;
    std::fprintf(stderr, "tovik: failed printing to %s: %s\n", name, e ? std::strerror(e) : "write error");
    std::fflush(stderr);
    std::_Exit(kStartFailed);
  }
}
}  // namespace

int run(int argc, char** argv) {
  // A write to a closed pipe or socket fails as an error instead of ending the process; children
  // get the default disposition back (platform/core/process).
  std::signal(SIGPIPE, SIG_IGN);

  for (int i = 0; i < argc; ++i) {
    if (!text::is_valid_utf8(argv[i])) {
      std::fprintf(stderr, "tovik: argument %d is not valid UTF-8: %s\n", i, text::utf8_lossy(argv[i]).c_str());
      std::fflush(stderr);
      return kStartFailed;
    }
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cli::Mode mode = cli::classify(args);

  if (mode.is<cli::Mode::Help>()) {
    write_or_die(stdout, "stdout", kUsageText);
    return 0;
  }
  if (mode.is<cli::Mode::Version>()) {
    write_or_die(stdout, "stdout", kVersionLine);
    return 0;
  }
  if (const auto* usage = mode.get_if<cli::Mode::Usage>()) {
    write_or_die(stderr, "stderr", "tovik: " + usage->message + "\n\n");
    write_or_die(stdout, "stdout", kUsageText);
    return kUsageStatus;
  }

  auto built = build_on_context_thread([] { return context::build_context(); });
  if (std::holds_alternative<ContextBuildError>(built)) {
    std::fflush(stderr);  // the failure has been reported
    return kStartFailed;
  }
  context::AppContext context = std::move(std::get<context::AppContext>(built));

  if (mode.is<cli::Mode::Gui>()) {
    run_gui(std::move(context), false);
  } else if (mode.is<cli::Mode::SearchProvider>()) {
    run_gui(std::move(context), true);
  } else if (mode.is<cli::Mode::RenderServer>()) {
    render_server::run(std::move(context));
  } else if (auto* sidecar = mode.get_if<cli::Mode::Sidecar>()) {
    cli::run_sidecar(std::move(context), std::move(sidecar->args));
  } else if (auto* export_root = mode.get_if<cli::Mode::ExportRoot>()) {
    root_export::run_export(std::move(context), std::move(export_root->dir));
  } else if (auto* job = mode.get_if<cli::Mode::Cli>()) {
    cli::run_cli(std::move(context), std::move(job->job));
  }
  return 0;
}

}  // namespace tovik
