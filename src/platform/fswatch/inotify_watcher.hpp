#pragma once
// A file-system watcher on raw inotify. Notifications are read and reported on the watcher's own
// thread as they come, one per kernel event: nothing is merged, delayed or posted to the UI thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::fswatch {

enum class WatchKind : std::uint8_t {
  Create,      // an entry was created in the folder
  MovedTo,     // an entry arrived under a new name (moved in, or renamed inside)
  MovedFrom,   // an entry left under its old name
  Delete,
  Modify,
  CloseWrite,
  Attrib,
  Access,
  Other,
};

struct WatchEvent {
  WatchKind kind;
  std::vector<std::filesystem::path> paths;  // the watched folder joined with the entry's name
};

struct WatchError {
  std::string message;
};

using WatchNotification = std::variant<WatchEvent, WatchError>;

class InotifyWatcher {
 public:
  using Callback = std::function<void(const WatchNotification&)>;

  // Every kind of change to the entries of a folder.
  static constexpr std::uint32_t kAllChanges = 0x00000FFFu;  // IN_ALL_EVENTS

  // Starts the reader thread. The callback runs on that thread and must not drop the watcher.
  static Result<std::unique_ptr<InotifyWatcher>> create(Callback callback);
  // Stops the reader thread: once the destructor has returned the callback never runs again.
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // One non-recursive watch on `folder` (relative paths against the working directory), for the
  // inotify event bits in `mask`. Errors read "No path was found.", "OS file watch limit reached."
  // or the OS error text, followed by " about " and the path.
  Status watch(const std::filesystem::path& folder, std::uint32_t mask = kAllChanges);

  struct State;

 private:
  explicit InotifyWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovik::fswatch
