/*
 * Watches one folder for new regular files and hands each one to a PathSink. HotFolder::set holds
 * the lock, drops any current watcher, then starts an inotify watcher for the given directory.
 * That watcher's callback runs handle_hotfolder_notification, which filters the notifications and
 * calls the sink. The lock and the poison flag are the only state the methods share.
 */
#include "desktop_integration/hotfolder/hot_folder.hpp"

#include <sys/inotify.h>

#include <exception>
#include <system_error>

#include "desktop_integration/events.hpp"

namespace tovik::desktop_integration {
namespace fs = std::filesystem;

void handle_hotfolder_notification(const fswatch::WatchNotification& notification, const PathSink& sink) {
  const auto* event = std::get_if<fswatch::WatchEvent>(&notification);
  if (event == nullptr) return;  // a running watcher's errors are not reported anywhere
  // The watch asks for IN_CREATE and IN_MOVED_TO only, so these two kinds are all that pass; other
  // kinds are dropped here as well.
  if (event->kind != fswatch::WatchKind::Create && event->kind != fswatch::WatchKind::MovedTo) return;
  for (const auto& path : event->paths) {
    std::error_code ec;
    // Checked when the notification is handled, so an entry already removed, or one that is a
    // directory, is skipped; a stat error goes to `ec` and counts as not a file.
    if (fs::is_regular_file(path, ec)) sink(std::string(kHotfolderFile), path);
  }
}

Status HotFolder::set(const std::optional<std::string>& path, PathSink sink) {
  std::lock_guard lock(mutex_);
  // Once poisoned, every later set fails, clearing included; watching() still answers.
  if (poisoned_) return err("poisoned lock: another task failed inside");
  try {
    // Dropping joins the old watcher's thread, so none of its events can follow this line.
    watcher_.reset();
    // A missing path ends here with success and nothing watched.
    if (!path) return {};
    std::error_code ec;
    // A NUL would end the path early and name another folder.
    if (path->find('\0') != std::string::npos || !fs::is_directory(fs::path(*path), ec)) {
      return err("not a directory: " + *path);
    }
    auto watcher = fswatch::InotifyWatcher::create(
        [sink = std::move(sink)](const fswatch::WatchNotification& n) { handle_hotfolder_notification(n, sink); });
    if (!watcher) return std::move(watcher).take_error();
    auto watched = (*watcher)->watch(fs::path(*path), IN_CREATE | IN_MOVED_TO);
    // The old watcher is already gone, so a failed create or watch leaves nothing watched.
    if (!watched) return watched;
    watcher_ = std::move(*watcher);
    return {};
  } catch (const std::exception& e) {
    poisoned_ = true;
    return err(e.what());
  }
}

bool HotFolder::watching() const {
  std::lock_guard lock(mutex_);
  return watcher_ != nullptr;
}

Status desktop_hotfolder_set(HotFolder& hot, const PathSink& sink, const std::optional<std::string>& path) {
  return hot.set(path, sink);
}

}  // namespace tovik::desktop_integration
