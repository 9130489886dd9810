#pragma once
// The exports the page reported in this run, and the file-manager reveal that only shows those:
// the list is what keeps the page from pointing the file manager at arbitrary paths.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::desktop_integration {

class RecentExports {
 public:
  static constexpr std::size_t kLimit = 32;

  // Moves an equal entry to the most recent end, or appends; drops the oldest beyond kLimit.
  Status record(const std::filesystem::path& canonical);
  // False also when the lock is poisoned.
  bool contains(const std::filesystem::path& canonical) const;
  std::vector<std::filesystem::path> paths() const;  // oldest first

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // set when a holder failed half-way through a change
  std::deque<std::filesystem::path> paths_;
};

// How long the reveal waits for the file manager to answer before it opens the folder instead.
inline constexpr int kRevealReplyTimeoutMs = 5000;

Status desktop_note_export(RecentExports& exports, const std::string& path);
// Blocks its thread until `dbus-send` has its answer (at most a few seconds).
Status desktop_reveal_export(const RecentExports& exports, const std::string& path);

}  // namespace tovik::desktop_integration
