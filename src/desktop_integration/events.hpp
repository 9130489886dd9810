#pragma once
// The desktop event queue: whatever the desktop wants the main page to do (open a route, a file, a
// deep link) waits here until the page polls for it. Beside the events it keeps the set of file
// paths handed to the page, the only files `desktop_read_file` will read.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace tovik::desktop_integration {

// Event kinds.
inline constexpr std::string_view kNavigate = "navigate";
inline constexpr std::string_view kDeepLink = "deepLink";
inline constexpr std::string_view kOpenFile = "openFile";
inline constexpr std::string_view kOpenUtilityFile = "openUtilityFile";
inline constexpr std::string_view kHotfolderFile = "hotfolderFile";

struct DesktopEvent {
  std::string kind;
  std::string value;
  std::optional<std::string> target;  // openUtilityFile only
};

// {"kind","value"[,"target"]}: "target" is left out when absent.
nlohmann::ordered_json encode(const DesktopEvent& event);

// The text of a path: its bytes read as UTF-8, one U+FFFD per maximal invalid subpart.
std::string path_text(const std::filesystem::path& path);

// The form under which two paths count as the same member of `delivered`: equal component by
// component (doubled or trailing "/" and inner "." components do not matter; nothing is resolved
// and ".." is an ordinary component).
std::string path_key(std::string_view path);

class DesktopEvents {
 public:
  // Waiting events never exceed this; a push onto more than 256 first drops the 128 oldest.
  static constexpr std::size_t kMaxWaiting = 257;
  static constexpr std::size_t kDropCount = 128;
  // The page routes at most this many events per poll; a poll hands over no more, keeping the rest.
  static constexpr std::size_t kMaxPerPoll = 16;

  // Queues one event without target. Never fails (a poisoned queue drops the event).
  void push(std::string_view kind, std::string value);
  // Adds `path` to the delivered set, then queues an event whose value is the path's text.
  void push_path(std::string_view kind, const std::filesystem::path& path);
  // The same with the utility as target (an openUtilityFile event).
  void push_utility_path(const std::filesystem::path& path, std::string utility);

  // Takes the oldest waiting events, at most `limit`, leaving the rest queued in order.
  std::vector<DesktopEvent> take(std::size_t limit = kMaxPerPoll);
  // The same, already written as the JSON list the page receives. The events leave the queue only
  // once their text is complete: a failure to write it ("[]" comes back) keeps them waiting.
  std::string take_json(std::size_t limit = kMaxPerPoll);
  bool was_delivered(std::string_view path) const;

 private:
  void add_delivered(const std::filesystem::path& path);
  void enqueue(DesktopEvent event);

  // Each member has its own lock and no operation holds both. A holder that fails (allocation)
  // poisons its member for the rest of the process, as the callers expect of a broken lock.
  mutable std::mutex events_mutex_;
  std::deque<DesktopEvent> events_;
  bool events_poisoned_ = false;
  mutable std::mutex delivered_mutex_;
  std::set<std::string> delivered_;
  bool delivered_poisoned_ = false;
};

// Page command `desktop_poll_events`: the waiting events, oldest first, at most kMaxPerPoll.
std::vector<DesktopEvent> desktop_poll_events(DesktopEvents& events);
// The same as the JSON text of the answer (see DesktopEvents::take_json).
std::string desktop_poll_events_json(DesktopEvents& events);

// Files larger than this are refused by `desktop_read_file`: the answer is built on the UI thread.
inline constexpr std::uintmax_t kMaxReadFileBytes = 268'435'456;

// Page command `desktop_read_file`: the whole content of a delivered file, already written as the
// JSON array of its byte values ("[137,80,…]"), so no second copy of the bytes is ever built.
Result<std::string> desktop_read_file_json(DesktopEvents& events, std::string_view path);

}  // namespace tovik::desktop_integration
