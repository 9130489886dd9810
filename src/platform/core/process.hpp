#pragma once
// Child processes: always an argument vector (never a shell), SIGPIPE back to default and an empty
// signal mask in the child, optionally a process group of their own so that a time-out can end
// the whole tree. Every started child must be waited for (wait, wait_for or kill_and_reap).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::process {

enum class Stdio { Inherit, Null, Pipe };

struct Options {
  std::vector<std::string> argv;  // argv[0] is the program; a name without "/" is searched in PATH
  std::optional<std::filesystem::path> cwd;
  // Environment changes on top of the parent's environment: value set, or absent to remove.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;  // start from an empty environment instead of the parent's
  bool new_process_group = false;
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
  // Extra descriptors for the child: {child fd, parent fd}; the parent keeps its own copies.
  std::vector<std::pair<int, int>> extra_fds;
};

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // parent ends of the pipes asked for, else -1
};

// How a child ended: exited with a code, or was ended by a signal.
struct ExitStatus {
  bool exited = false;
  int code = 0;    // when exited
  int signal = 0;  // when ended by a signal
  bool success() const { return exited && code == 0; }
};

Result<Child> spawn(const Options& options);
Result<ExitStatus> wait(pid_t pid);
// Absent when the child is still running after the time-out (it is then left running). With
// `reap` false an ended child stays unreaped: a zombie keeps its pid and process group id from
// being reused while the caller may still signal them; a later wait collects it.
std::optional<ExitStatus> wait_for(pid_t pid, std::chrono::milliseconds timeout, bool reap = true);
// SIGKILL to the child (to its group when it leads one), then reap it.
void kill_and_reap(pid_t pid, bool group);

struct Output {
  ExitStatus status;
  std::string out, err;
  bool timed_out = false;
};
// The running executable's own path, from the operating system (never from argv[0] or the current
// directory); the error is the system's message.
Result<std::filesystem::path> executable_path();

// Runs to completion (or until the time-out, which kills the child's group) collecting both outputs.
Result<Output> run(Options options, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::string_view input = {});

}  // namespace tovik::process
