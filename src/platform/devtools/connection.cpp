/*
 * Runs a reader thread that splits the socket's byte stream at NUL bytes and passes each message
 * to dispatch. Dispatch either fills the reply slot of a pending call by its id or appends an
 * event, with a sequence number, to its session's log. call reserves its slot before sending, then
 * waits on the condition variable until the slot fills, the connection closes or time runs out,
 * while wait_event scans the log from a mark. One mutex guards every shared field; a second keeps
 * whole messages from interleaving on the socket.
 */
#include "platform/devtools/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovik::devtools {
namespace {
// Enough to wait on a load event without letting a chatty page grow the log without bound.
constexpr std::size_t kEventsPerSession = 256;
}  // namespace

std::string method_call_error(std::int64_t code, std::string_view message) {
  return "Method call error " + std::to_string(code) + ": " + std::string(message);
}

// reader_ is assigned in the body, so every other member already exists when the thread first
// touches them.
Connection::Connection(int fd) : fd_(fd) { reader_ = std::thread([this] { read_loop(); }); }

// The reader sits blocked in recv until shutdown wakes it, so joining first would hang; the
// descriptor is closed only after the join so the reader never reads a reused number.
Connection::~Connection() {
  shutdown();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

// closed_ is also set here, not only by the reader, so waiting calls fail at once rather than when
// the reader gets round to it.
void Connection::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the reader, which then marks the connection closed
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool Connection::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Connection::forget(std::string_view session) {
  std::lock_guard lock(mutex_);
  if (auto it = events_.find(session); it != events_.end()) events_.erase(it);
}

std::uint64_t Connection::mark() {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

Result<json> Connection::call(std::string_view method, const ordered_json& params, std::string_view session,
                              std::chrono::milliseconds timeout) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return err(std::string(kConnectionClosed));
    id = next_id_++;
    // The empty slot exists before the message is sent, so a reply that arrives before this caller
    // waits still has a place to land.
    replies_.emplace(id, std::nullopt);
  }
  ordered_json message = ordered_json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_null() ? ordered_json::object() : params;
  if (!session.empty()) message["sessionId"] = session;
  // The replace handler turns invalid UTF-8 in strings into U+FFFD rather than throwing; the NUL
  // appended next is the message separator the browser reads.
  std::string text = message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  text.push_back('\0');

  bool sent = true;
  {
    std::lock_guard lock(write_mutex_);
    std::size_t off = 0;
    while (off < text.size()) {
      // MSG_NOSIGNAL makes a write to a browser that has gone fail with an error instead of
      // raising SIGPIPE in this process.
      const ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sent = false;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
  }

  std::unique_lock lock(mutex_);
  if (!sent) {
    // The browser is gone (or a message was cut short, which leaves the stream out of step): the
    // connection is closed now, not only once the reader has seen its end.
    closed_ = true;
    changed_.notify_all();
    replies_.erase(id);
    return err(std::string(kConnectionClosed));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto it = replies_.find(id);
    // The entry is still there: only this caller erases its own id, and dispatch only fills slots
    // that already exist.
    if (it->second) {
      json reply = std::move(*it->second);
      replies_.erase(it);
      lock.unlock();
      if (auto e = reply.find("error"); e != reply.end()) {
        const json& error = *e;
        std::int64_t code = 0;
        std::string msg;
        if (error.is_object()) {
          if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) code = c->get<std::int64_t>();
          if (auto m = error.find("message"); m != error.end() && m->is_string()) msg = m->get<std::string>();
        }
        return err(method_call_error(code, msg));
      }
      auto r = reply.find("result");
      // A reply with neither error nor result counts as an empty object.
      if (r == reply.end()) return json::object();
      return std::move(*r);
    }
    if (closed_) {
      replies_.erase(it);
      return err(std::string(kConnectionClosed));
    }
    // A timeout with the reply already filled, or the connection closed, loops once more so that
    // outcome wins over the timeout.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !replies_.at(id) && !closed_) {
      replies_.erase(id);
      return err(std::string(kTimedOut));
    }
  }
}

// Runs with mutex_ held by the caller; events before `since` are skipped, so with a mark of 10
// taken before a navigation, a load event numbered 9 cannot end the wait.
bool Connection::seen(std::string_view session, std::string_view method, std::uint64_t since,
                      const std::function<bool(const json&)>& match) const {
  auto it = events_.find(session);
  if (it == events_.end()) return false;
  for (const auto& e : it->second)
    if (e.seq >= since && e.method == method && (!match || match(e.params))) return true;
  return false;
}

Status Connection::wait_event(std::string_view session, std::string_view method, std::uint64_t since,
                              std::chrono::milliseconds timeout, const std::function<bool(const json&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (seen(session, method, since, match)) return {};
    if (closed_) return err(std::string(kConnectionClosed));
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: the event may have landed just as the time ran out.
      if (seen(session, method, since, match)) return {};
      return err(std::string(kTimedOut));
    }
  }
}

void Connection::dispatch(std::string_view text) {
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;  // nothing a caller waits for
  std::lock_guard lock(mutex_);
  // Replies whose call already timed out find no slot and are dropped.
  if (auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
    auto pending = replies_.find(id->get<std::uint64_t>());
    if (pending != replies_.end()) pending->second = std::move(message);
  } else if (auto method = message.find("method"); method != message.end() && method->is_string()) {
    std::string session;
    // Events without a session are kept under an empty name, the same one browser-level calls
    // send.
    if (auto s = message.find("sessionId"); s != message.end() && s->is_string()) session = s->get<std::string>();
    auto& log = events_[session];
    json params;
    if (auto p = message.find("params"); p != message.end()) params = std::move(*p);
    log.push_back(Event{next_seq_++, method->get<std::string>(), std::move(params)});
    // Once a session holds 257 events the oldest goes, so an event pushed out before its waiter
    // looks is no longer seen.
    if (log.size() > kEventsPerSession) log.pop_front();
  } else {
    // Neither a reply nor an event: nothing changed, so nobody is woken.
    return;
  }
  changed_.notify_all();
}

void Connection::read_loop() {
  std::string buffer;
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no NUL: a screenshot spans many reads
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // The search starts past `scanned`: with 100 KB already searched and another 64 KB just read,
    // only the new 64 KB is searched.
    for (std::size_t nul; (nul = buffer.find('\0', std::max(start, scanned))) != std::string::npos; start = nul + 1)
      dispatch(std::string_view(buffer).substr(start, nul - start));
    // What stays after the erase holds no NUL, hence `scanned` becomes its whole size.
    buffer.erase(0, start);
    scanned = buffer.size();
  }
  // recv returns zero at the browser's end of stream, or fails; either way every waiter is woken
  // to see the connection closed.
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace tovik::devtools
