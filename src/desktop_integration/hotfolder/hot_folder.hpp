#pragma once
// The hot folder: one folder whose new regular files are handed to the page as `hotfolderFile`
// desktop events. Only the folder itself is watched, never its subfolders.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fswatch/inotify_watcher.hpp"
#include "platform/core/result.hpp"

namespace tovik::desktop_integration {

// Where a new file goes: the desktop event queue's push_path (kind, path). Called on the watcher's
// thread, never under the hot folder's lock.
using PathSink = std::function<void(const std::string& kind, const std::filesystem::path& path)>;

class HotFolder {
 public:
  // Drops the current watcher first; with a path, watches that directory (see desktop_hotfolder_set).
  Status set(const std::optional<std::string>& path, PathSink sink);
  bool watching() const;

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // set when a holder failed half-way
  std::unique_ptr<fswatch::InotifyWatcher> watcher_;
};

// What the watcher's callback does with one notification: created and moved-in entries that are
// regular files (symbolic links to one included) at that moment go to `sink` as `hotfolderFile`.
void handle_hotfolder_notification(const fswatch::WatchNotification& notification, const PathSink& sink);

Status desktop_hotfolder_set(HotFolder& hot, const PathSink& sink, const std::optional<std::string>& path);

}  // namespace tovik::desktop_integration
