/*
 * Runs the companion program instead of doing any work here: it locates tovik-cli beside the
 * resolved executable, passes the caller's arguments after the program path, adds location
 * variables to the environment, waits for the child and exits with its status. Every exit goes
 * through finish, which flushes both standard streams first.
 */
#include "cli/sidecar.hpp"

#include <cstdio>
#include <cstdlib>

#include "context/app_paths.hpp"
#include "platform/core/process.hpp"
#include "root_export/root_export.hpp"

namespace fs = std::filesystem;

namespace tovik::cli {

namespace {
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}
}  // namespace

void run_sidecar(context::AppContext context, std::vector<std::string> args) {
  auto exe = context::current_exe();
  if (!exe) {
    std::fprintf(stderr, "tovik: could not find this executable: %s\n", exe.error().c_str());
    finish(1);
  }
  const fs::path program = exe->parent_path() / "tovik-cli";
  std::error_code ec;
  // A failed check also counts as missing, so an unreadable directory gives exit 3 as well.
  if (!fs::is_regular_file(program, ec)) {
    std::fprintf(stderr,
                 "tovik: this build carries no companion command-line program (%s is missing). Install the app "
                 "from a release build, or run the same command from a Tovik checkout with `node cli/dist/cli.js`.\n",
                 program.c_str());
    finish(3);
  }
  process::Options options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  const fs::path cli_lib = context::resource_dir(context.package, *exe) / "cli-lib";
  if (fs::is_regular_file(cli_lib / "dist" / "cli.js", ec)) options.env.emplace_back("TOVIK_SIDECAR_HOME", cli_lib.string());
  if (std::getenv("TOVIK_ROOT") == nullptr) {
    // When the content root cannot be ensured the variable is left out and the launch goes on.
    if (auto root = root_export::ensure_root(context)) options.env.emplace_back("TOVIK_ROOT", root->string());
  }
  options.env.emplace_back("TOVIK_DESKTOP_BIN", exe->string());
  // Flushed before spawning so text this process already buffered reaches the streams before
  // anything the child prints.
  std::fflush(stdout);
  std::fflush(stderr);
  auto child = process::spawn(options);
  if (!child) {
    std::fprintf(stderr, "tovik: could not start the companion command-line program at %s: %s\n", program.c_str(),
                 child.error().c_str());
    finish(1);
  }
  auto status = process::wait(child->pid);
  if (!status) {
    std::fprintf(stderr, "tovik: %s\n", status.error().c_str());
    finish(1);
  }
  finish(status->exited ? status->code : 126);
}

}  // namespace tovik::cli
