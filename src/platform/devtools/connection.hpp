#pragma once
// The message layer under the driver: NUL-separated JSON over one socket, replies matched to
// calls by id, events kept per session for whoever waits on them. Internal to the driver.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/devtools/devtools.hpp"

namespace tovik::devtools {

class Connection {
 public:
  // Takes ownership of `fd`, a stream socket to the browser.
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one method (in a session when `session` is not empty) and waits for its reply.
  Result<json> call(std::string_view method, const ordered_json& params, std::string_view session,
                    std::chrono::milliseconds timeout);
  // The sequence number the next event will get; a wait asks for events from a mark on.
  std::uint64_t mark();
  // Waits for an event named `method` in `session` received at or after `since` whose parameters
  // satisfy `match` (any, when it is empty).
  Status wait_event(std::string_view session, std::string_view method, std::uint64_t since,
                    std::chrono::milliseconds timeout, const std::function<bool(const json&)>& match = {});
  // Drops the events kept for a session that nobody will wait on again.
  void forget(std::string_view session);
  bool closed();
  // Stops the reader and fails every waiting call; safe to call more than once.
  void shutdown();

 private:
  struct Event {
    std::uint64_t seq;
    std::string method;
    json params;
  };
  bool seen(std::string_view session, std::string_view method, std::uint64_t since,
            const std::function<bool(const json&)>& match) const;
  void read_loop();
  void dispatch(std::string_view text);

  int fd_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_seq_ = 1;
  std::map<std::uint64_t, std::optional<json>> replies_;  // pending calls and their replies
  std::map<std::string, std::deque<Event>, std::less<>> events_;
  std::thread reader_;
};

}  // namespace tovik::devtools
