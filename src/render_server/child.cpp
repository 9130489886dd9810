/*
 * Runs one render in a separate process. The first overload trims and checks its arguments and
 * looks up this executable. It then hands off to the second overload, which spawns "<program> run
 * <url> --output=<path>" in a new process group. The caller blocks, polling the child, until it
 * ends or the render limit plus 15 seconds has passed, when the child is killed. Only a zero exit
 * is success; any other end becomes an error naming an exit code.
 */
#include "render_server/child.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "cli/headless/output.hpp"
#include "platform/core/process.hpp"
#include "platform/core/unicode.hpp"

namespace tovik::render_server {

namespace {
// Shared by both overloads. "-" is refused because the child would take it as stdout.
Status check(std::string_view url, std::string_view out) {
  if (url.empty() || out.empty()) return err("a render needs a tool URL and an output path");
  if (out == "-") return err("a render cannot write to stdout here");
  return {};
}
}  // namespace

Status render_via_child(const std::string& tool_url, const std::string& output_path) {
  // Checking before the executable lookup lets bad arguments fail without that lookup. The second
  // overload repeats the check on its own trimmed copies.
  if (auto s = check(unicode::trim_white_space(tool_url), unicode::trim_white_space(output_path)); !s) return s;
  auto exe = process::executable_path();
  if (!exe) return err("could not resolve the Tovik executable: " + exe.error());
  return render_via_child(tool_url, output_path, *exe);
}

Status render_via_child(const std::string& tool_url, const std::string& output_path,
                        const std::filesystem::path& program) {
  // Trim once: the child gets exactly the path the caller reports back.
  const std::string url(unicode::trim_white_space(tool_url));
  const std::string out(unicode::trim_white_space(output_path));
  if (auto s = check(url, out); !s) return s;

  process::Options options;
  options.argv = {program.string(), "run", url, "--output=" + out};
  // Standard input is the null device, so the child cannot read this process's input.
  options.in = process::Stdio::Null;
  options.new_process_group = true;  // a time-out ends the child's whole tree
  auto child = process::spawn(options);
  if (!child) return err("could not start the renderer: " + child.error());

  // Limits beyond a century are taken as a century: the clock cannot represent every u64 of seconds.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(cli::watchdog_secs(), cli::kLongestLimitSecs));
  // Example: a 60-second render limit gives a deadline 75 seconds from this point.
  const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(15);
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the loop sleeps 100 ms between
    // checks. EINTR just retries.
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(std::string("could not wait for the renderer: ") + std::strerror(errno));
    }
    if (r == child->pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      // A child ended by a signal has no exit status, so it is reported as exit 1.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      return err("the renderer exited " + std::to_string(code));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      process::kill_and_reap(child->pid, true);
      return err("the renderer ran out of time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tovik::render_server
