#pragma once
// OAuth loopback sign-in: a one-shot listener on 127.0.0.1 for the browser's redirect, the system
// browser opened on the authorization address, and the wait that hands the redirect's query back.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::oauth {

// An owned listening socket; closed when destroyed.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Desktop-wide state: at most one listener waiting to be claimed by `oauth_wait`.
class OauthListeners {
 public:
  std::map<std::uint16_t, Listener> listeners;  // guarded by `mutex`
  std::mutex mutex;
  bool poisoned = false;  // set when a holder of the lock failed; stays set
};

inline constexpr std::uint64_t kMinWaitMs = 1000;
inline constexpr std::uint64_t kMaxWaitMs = 600000;
inline constexpr std::size_t kMaxRequestLine = 8192;

// The exact reply bytes for a redirect with (true) or without (false) a query.
std::string reply(bool with_query);

Result<std::uint16_t> oauth_listen(const std::optional<std::vector<std::uint16_t>>& ports, OauthListeners& state);
Status oauth_open(std::string_view raw);
// Blocking for up to ten minutes: run it on the pool for blocking work.
Result<std::string> oauth_wait(std::uint16_t port, std::uint64_t timeout_ms, OauthListeners& state);
Result<std::string> wait_for_return(Listener listener, std::uint64_t timeout_ms);

// What a connection's request line (up to its line feed) asks for. Absent when the line is not
// UTF-8 or has fewer than two pieces: the connection is dropped without an answer. Otherwise the
// query of the request target (the second piece) after its first "?", absent when it has none.
struct ReturnRequest {
  std::optional<std::string> query;
};
std::optional<ReturnRequest> read_return_request(std::string_view line);

}  // namespace tovik::oauth
