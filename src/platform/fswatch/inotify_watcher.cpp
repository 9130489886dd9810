/*
 * Runs inotify on a reader thread that blocks in poll on two descriptors: the inotify queue and an
 * eventfd used only to stop. create opens both and starts the thread. watch adds kernel watches
 * and records each descriptor's absolute folder in a map that the thread shares under the mutex.
 * The thread reads batches of packed records, turns each into a WatchEvent or WatchError for the
 * callback, and drops records whose descriptor is not in the map. The destructor signals the
 * eventfd and joins the thread before State closes the descriptors.
 */
#include "platform/fswatch/inotify_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/os_error.hpp"

namespace tovik::fswatch {
namespace fs = std::filesystem;

// Ties the header's literal mask to the kernel constant, so a change in either fails the build.
static_assert(InotifyWatcher::kAllChanges == IN_ALL_EVENTS);

struct InotifyWatcher::State {
  int inotify_fd = -1;
  int stop_fd = -1;
  Callback callback;
  std::mutex mutex;  // guards folders
  std::map<int, fs::path> folders;  // watch descriptor → watched folder
  std::thread reader;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void deliver(const WatchNotification& n) {
    try {
      callback(n);
    } catch (...) {
      // A failing callback must not end the process from this thread.
    }
  }

  // A mask with several bits is mapped by testing bits in this fixed order: IN_MOVED_TO|IN_ISDIR
  // gives MovedTo, and any mask with IN_CREATE set is Create whatever else is set.
  static WatchKind kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return WatchKind::Create;
    if (mask & IN_MOVED_TO) return WatchKind::MovedTo;
    if (mask & IN_MOVED_FROM) return WatchKind::MovedFrom;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return WatchKind::Delete;
    if (mask & IN_MODIFY) return WatchKind::Modify;
    if (mask & IN_CLOSE_WRITE) return WatchKind::CloseWrite;
    if (mask & IN_ATTRIB) return WatchKind::Attrib;
    if (mask & IN_ACCESS) return WatchKind::Access;
    return WatchKind::Other;
  }

  void handle(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      deliver(WatchError{"the OS dropped file-system events (queue overflow)"});
      return;
    }
    // The kernel sends IN_IGNORED when a watch goes away and may reuse its descriptor later, so
    // the stale folder must leave the map.
    if (e.mask & IN_IGNORED) {
      std::lock_guard lock(mutex);
      folders.erase(e.wd);
      return;
    }
    // The folder is copied out so that the callback runs without the lock held and cannot stall
    // watch.
    fs::path path;
    {
      std::lock_guard lock(mutex);
      const auto it = folders.find(e.wd);
      if (it == folders.end()) return;
      path = it->second;
    }
    if (e.len > 0) path /= fs::path(std::string(e.name));  // name is NUL-padded
    deliver(WatchEvent{kind_of(e.mask), {std::move(path)}});
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        deliver(WatchError{os_error_text(errno)});
        return;
      }
      // Any readiness on the eventfd ends the loop, and it is checked before reading, so a stop
      // wins over pending events.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n < 0) {
        // The queue is non-blocking, so a wake-up without data gives EAGAIN and the loop polls
        // again.
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver(WatchError{os_error_text(errno)});
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*e);
        // Records are packed back to back, and each is the fixed header followed by len name
        // bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
};

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::create(Callback callback) {
  auto state = std::make_unique<State>();
  state->callback = std::move(callback);
  state->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify_fd < 0) return err(os_error_text(errno));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return err(os_error_text(errno));
  try {
    state->reader = std::thread([s = state.get()] { s->run(); });
  } catch (const std::exception& e) {
    return err(e.what());
  }
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(state)));
}

InotifyWatcher::InotifyWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The write wakes poll in the reader, and join waits for a callback in progress to finish.
InotifyWatcher::~InotifyWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(state_->stop_fd, &one, sizeof one);
  if (state_->reader.joinable()) state_->reader.join();
}

Status InotifyWatcher::watch(const fs::path& folder, std::uint32_t mask) {
  std::error_code ec;
  // A relative folder is stored against the current directory, so reported paths stay valid if
  // that directory changes later; if the lookup fails, the folder is kept as given.
  fs::path absolute = folder.is_absolute() ? folder : fs::current_path(ec) / folder;
  if (ec) absolute = folder;
  // Hold the lock across the call so that the reader cannot see an event of the new descriptor
  // before its folder is known.
  std::lock_guard lock(state_->mutex);
  const int wd = ::inotify_add_watch(state_->inotify_fd, folder.c_str(), mask);
  if (wd < 0) {
    const int e = errno;
    std::string text = e == ENOSPC   ? "OS file watch limit reached."
                       : e == ENOENT ? "No path was found."
                                     : os_error_text(e);
    return err(text + " about [\"" + folder.native() + "\"]");
  }
  state_->folders[wd] = std::move(absolute);
  return {};
}

}  // namespace tovik::fswatch
