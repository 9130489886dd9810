#include "desktop_integration/exports/recent_exports.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "desktop_integration/exports/file_uri.hpp"
#include "platform/core/os_error.hpp"
#include "platform/core/process.hpp"

namespace tovik::desktop_integration {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The OS's own resolution (an empty path is "No such file or directory", as everywhere else).
Result<fs::path> canonical_export(const std::string& path) {
  // A NUL would end the path early and name another file.
  if (path.find('\0') != std::string::npos) return err("saved export is unavailable: " + os_error_text(EINVAL));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return err("saved export is unavailable: " + os_error_text(errno));
  fs::path canonical(resolved);
  std::free(resolved);
  return canonical;
}

// Asks the file manager over the session bus to show the file, waiting for its reply: without
// the reply a missing file manager would look like success and the fallback would never run.
bool show_in_file_manager(const std::string& uri) {
  process::Options options;
  options.argv = {"dbus-send",
                  "--session",
                  "--print-reply",
                  "--reply-timeout=" + std::to_string(kRevealReplyTimeoutMs),
                  "--dest=org.freedesktop.FileManager1",
                  "--type=method_call",
                  "/org/freedesktop/FileManager1",
                  "org.freedesktop.FileManager1.ShowItems",
                  "array:string:" + uri,
                  "string:"};
  options.in = process::Stdio::Null;
  // The printed (empty) reply and any error text are of no use to the person; run() collects them.
  auto ran = process::run(std::move(options), std::chrono::milliseconds(kRevealReplyTimeoutMs + 5000));
  return ran && !ran->timed_out && ran->status.success();
}

}  // namespace

Status RecentExports::record(const fs::path& canonical) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return err(kPoisoned);
  try {
    std::erase(paths_, canonical);
    paths_.push_back(canonical);
    while (paths_.size() > kLimit) paths_.pop_front();
  } catch (const std::exception& e) {
    poisoned_ = true;
    return err(e.what());
  }
  return {};
}

bool RecentExports::contains(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  return std::find(paths_.begin(), paths_.end(), canonical) != paths_.end();
}

std::vector<fs::path> RecentExports::paths() const {
  std::lock_guard lock(mutex_);
  return {paths_.begin(), paths_.end()};
}

Status desktop_note_export(RecentExports& exports, const std::string& path) {
  auto canonical = canonical_export(path);
  if (!canonical) return std::move(canonical).take_error();
  std::error_code ec;
  if (!fs::is_regular_file(*canonical, ec)) return err("saved export is not a file");
  return exports.record(*canonical);
}

Status desktop_reveal_export(const RecentExports& exports, const std::string& path) {
  auto canonical = canonical_export(path);
  if (!canonical) return std::move(canonical).take_error();
  if (!exports.contains(*canonical)) return err("that path was not written by this Tovik session");
  const std::string& bytes = canonical->native();
  if (bytes.empty() || bytes.front() != '/') return err("could not form the export URI");
  // `dbus-send` splits array values at ",", so a comma in the name must not reach it raw.
  if (show_in_file_manager(file_uri(bytes, ","))) return {};

  if (!canonical->has_relative_path()) return err("export has no parent folder");
  process::Options open;
  open.argv = {"xdg-open", canonical->parent_path().native()};
  auto child = process::spawn(open);
  if (!child) return err("Files could not reveal the export: " + child.error());
  // Left running, but reaped once it ends so that no zombie stays behind.
  std::thread([pid = child->pid] { (void)process::wait(pid); }).detach();
  return {};
}

}  // namespace tovik::desktop_integration
