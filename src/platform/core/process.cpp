/*
 * Starts child processes through posix_spawn and collects their results. spawn prepares file
 * actions (pipes, /dev/null, extra descriptors, working directory) and attributes, then hands back
 * the parent's pipe ends, which the caller owns along with the duty to reap the pid. run combines
 * spawn with a poll loop over the pipes, then a wait or, after a time-out, a group kill.
 */
#include "platform/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/core/os_error.hpp"

extern char** environ;

namespace tovik::process {
namespace {

std::string errno_text(int e) { return os_error_text(e); }

// Owns one descriptor and closes it on destruction unless release() hands it away; early error
// returns in spawn and run rely on this.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The map sorts names and keeps one value each: emplace keeps the first occurrence from environ,
// then overrides apply in order, e.g. {LANG=C, HOME absent} sets LANG and removes HOME.
std::vector<std::string> build_env(const Options& o) {
  std::map<std::string, std::string> vars;
  if (!o.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : o.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// A status that is neither an exit nor a signal death leaves every field at its default, so
// success() is false.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

Result<Child> spawn(const Options& o) {
  if (o.argv.empty()) return err("no program given");
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // Resetting every signal to default undoes dispositions ignored in the parent, such as SIGPIPE;
  // pgroup 0 makes the child lead a group whose id is its own pid.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  Fd parent_end[3], child_end[3];
  const Stdio modes[3] = {o.in, o.out, o.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return err("pipe: " + errno_text(errno));
      // Reading end for the parent except on stdin.
      parent_end[i].fd = i == 0 ? p[1] : p[0];
      // The parent's copy of the child end is closed by child_end's destructor when spawn returns,
      // so the parent sees end-of-file once the child closes its end.
      child_end[i].fd = i == 0 ? p[0] : p[1];
      posix_spawn_file_actions_adddup2(&fa, child_end[i].fd, i);
    } else if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Copy the extra descriptors out of the way first, so that a mapping onto a number that another
  // source uses cannot clobber it.
  std::vector<Fd> extra_copies;
  extra_copies.reserve(o.extra_fds.size());
  for (const auto& [child_fd, parent_fd] : o.extra_fds) {
    // The copy takes the lowest free number at or above 64; extra_copies closes it in the parent
    // after spawning, leaving the caller's own descriptor open.
    const int copy = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, 64);
    if (copy < 0) return err("dup: " + errno_text(errno));
    extra_copies.emplace_back(copy);
    posix_spawn_file_actions_adddup2(&fa, copy, child_fd);
  }
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());

  std::vector<std::string> env = build_env(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A program name without a slash goes to posix_spawnp, which searches PATH; any slash means the
  // name is used as a path.
  const bool search = o.argv[0].find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return err(errno_text(rc));
  Child c;
  c.pid = pid;
  c.in = parent_end[0].release();
  c.out = parent_end[1].release();
  c.err = parent_end[2].release();
  return c;
}

// Retries on EINTR; any other failure, such as ECHILD for a pid already reaped, becomes an error.
Result<ExitStatus> wait(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode(status);
    if (r < 0 && errno == EINTR) continue;
    return err("waitpid: " + errno_text(errno));
  }
}

std::optional<ExitStatus> wait_for(pid_t pid, std::chrono::milliseconds timeout, bool reap) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A pidfd becomes readable when the process ends, so poll can sleep until then; if it cannot be
  // opened, the loop falls back to short sleeps.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | (reap ? 0 : WNOWAIT));
    if (r == 0 && info.si_pid == pid) {
      if (pidfd >= 0) ::close(pidfd);
      ExitStatus s;
      if (info.si_code == CLD_EXITED) {
        s.exited = true;
        s.code = info.si_status;
      } else {
        s.signal = info.si_status;
      }
      return s;
    }
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return ExitStatus{};  // not our child any more; nothing to wait for
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
    }
  }
}

void kill_and_reap(pid_t pid, bool group) {
  // kill with 0 or a negative pid would reach the caller's own group or every permitted process,
  // so such pids stop here.
  if (pid <= 0) return;
  // -pid addresses the group whose id is pid, which exists only when the child leads its own
  // group; the direct kill follows so the child itself is hit either way.
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)wait(pid);
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec.message());
  // Once the file has been replaced (an update renamed over it), the link names the old, deleted
  // file with this mark; the path itself is what callers look for.
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) {
    s.resize(s.size() - kDeleted.size());
    return std::filesystem::path(s);
  }
  return p;
}

Result<Output> run(Options options, std::optional<std::chrono::milliseconds> timeout, std::string_view input) {
  // Non-empty input forces a stdin pipe; with no input, a requested pipe becomes /dev/null because
  // nothing would write to it, and Inherit or Null stay.
  options.in = input.empty() ? (options.in == Stdio::Pipe ? Stdio::Null : options.in) : Stdio::Pipe;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  if (timeout) options.new_process_group = true;
  auto child = spawn(options);
  if (!child) return std::move(child).take_error();
  Output result;
  Fd in(child->in), out(child->out), err_fd(child->err);
  // Non-blocking stdin lets each write take only what the pipe holds, so a child that stops
  // reading cannot stall the loop.
  if (in.fd >= 0) ::fcntl(in.fd, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  // Both outputs drain in one poll loop, so a child filling one pipe while the parent waits on the
  // other cannot deadlock; the loop ends when both reach end-of-file.
  while (out.fd >= 0 || err_fd.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
    if (err_fd.fd >= 0) fds[n++] = {err_fd.fd, POLLIN, 0};
    if (in.fd >= 0) fds[n++] = {in.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    const int r = ::poll(fds, n, wait_ms);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd) {
        const ssize_t w = ::write(in.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // stdin is closed once all input is sent or a write fails, which gives the child
        // end-of-file.
        if (w < 0 || written == input.size()) ::close(in.release());
        continue;
      }
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out.fd ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A read of 0 or a hard error closes that output; EINTR and EAGAIN leave it for the next
        // poll.
        if (fds[i].fd == out.fd) ::close(out.release());
        else ::close(err_fd.release());
      }
    }
  }
  if (result.timed_out) {
    kill_and_reap(child->pid, true);
    // After a time-out the status stays default, neither exited nor signalled, and the output
    // collected so far is returned.
    result.status = ExitStatus{};
    return result;
  }
  auto status = wait(child->pid);
  if (!status) return std::move(status).take_error();
  result.status = *status;
  return result;
}

}  // namespace tovik::process
