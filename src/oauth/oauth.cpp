#include "oauth/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/core/os_error.hpp"
#include "platform/core/process.hpp"
#include "platform/core/text.hpp"
#include "platform/core/unicode.hpp"
#include "platform/url/url.hpp"

namespace tovik::oauth {

namespace {

using Clock = std::chrono::steady_clock;

// The body of the 200 reply only; the 404 has an empty body.
constexpr std::string_view kSuccessPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Tovik</title><body style=\"font:15px system-ui,sans-serif;"
    "color:#444;display:grid;place-items:center;min-height:90vh;margin:0\"><p>\xe2\x9c\x85 Signed in \xe2\x80\x94"
    " you can close this tab and return to Tovik.</p>";

// A TCP listener on 127.0.0.1:port, or the errno of the failure.
Result<Listener> bind_loopback(std::uint16_t port, int& error) {
  // SOCK_CLOEXEC keeps the socket out of child processes such as the spawned opener.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return err(os_error_text(error));
  }
  // The fd is wrapped at once, so each error return below closes it.
  Listener l(fd);
  const int one = 1;
  // Lets a port still in TIME_WAIT from an earlier sign-in be bound again; the result is not
  // checked.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read straight after the failing call, before `os_error_text` or the destructor can
  // change it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    error = errno;
    return err(os_error_text(error));
  }
  return l;
}

// Waits for `fd` to become readable until `until`; false on time-out or error.
bool readable(int fd, Clock::time_point until) {
  while (true) {
    // The time left is recomputed each round, so EINTR retries do not stretch the wait. Less than
    // 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    // rc > 0 also covers hang-up and error events, which the following recv then reports.
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Reads the request line (through the first LF, or what came before the end of the stream), with
// 2 seconds for each read, never past the wait's deadline and never more than 8 KiB.
std::optional<std::string> read_request_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[1024];
  while (true) {
    // Each read waits at most 2 s and never past the overall deadline.
    if (!readable(fd, std::min(deadline, Clock::now() + std::chrono::seconds(2)))) return std::nullopt;
    // Always above zero, because the loop returns once the line reaches the limit.
    const std::size_t room = kMaxRequestLine - line.size();
    // Peeks first, so bytes after the line feed stay unread in the socket.
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, room), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream answers what has come so far, possibly "", which `read_return_request`
    // rejects.
    if (n == 0) return line;
    // Take bytes up to and including the first LF, leaving the rest of the request unread.
    const auto* lf = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - buf) + 1 : static_cast<std::size_t>(n);
    const ssize_t got = recv(fd, buf, take, 0);
    if (got <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(got));
    if (lf != nullptr) return line;
    // For example, eight 1024-byte reads with no line feed reach 8192 bytes and give up.
    if (line.size() >= kMaxRequestLine) return std::nullopt;
  }
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends continue
// from where they stopped; errors end quietly.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Closes the fd it holds before taking the other one; moving into itself does nothing.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

// Both replies carry an exact Content-Length (0 for the 404) and Connection: close.
std::string reply(bool with_query) {
  const std::string_view body = with_query ? kSuccessPage : std::string_view{};
  std::string out = with_query ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Clearing the table first means a new call closes any listener not yet claimed. Ports are tried
// in the given order and the first successful bind wins; for example, [8080, 8081] with both
// failing answers "ports 8080, 8081 are all in use". With no ports, port 0 lets the kernel choose.
Result<std::uint16_t> oauth_listen(const std::optional<std::vector<std::uint16_t>>& ports, OauthListeners& state) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return err("listener table poisoned");
  try {
    state.listeners.clear();  // closes every earlier listener, whatever happens next
    std::optional<Listener> bound;
    if (ports && !ports->empty()) {
      for (const auto port : *ports) {
        int error = 0;
        // Any bind failure moves on to the next port; the errno is not used here.
        if (auto l = bind_loopback(port, error)) {
          bound = std::move(*l);
          break;
        }
      }
      if (!bound) {
        std::string list;
        for (std::size_t i = 0; i < ports->size(); ++i) list += (i > 0 ? ", " : "") + std::to_string((*ports)[i]);
        return err("ports " + list + " are all in use");
      }
    } else {
      int error = 0;
      auto l = bind_loopback(0, error);
      if (!l) return err("bind failed: " + l.error());
      bound = std::move(*l);
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Gives the port actually bound, which is needed when 0 was asked for.
    if (getsockname(bound->fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return err("no local addr: " + os_error_text(errno));
    const int flags = fcntl(bound->fd(), F_GETFL);
    // Non-blocking, so `accept4` in `wait_for_return` returns EAGAIN instead of blocking past the
    // deadline.
    if (flags < 0 || fcntl(bound->fd(), F_SETFL, flags | O_NONBLOCK) != 0) return err("nonblocking failed: " + os_error_text(errno));
    const std::uint16_t port = ntohs(a.sin_port);
    state.listeners[port] = std::move(*bound);
    return port;
  } catch (const std::exception&) {
    // Any exception while the table was changing leaves `poisoned` set for good; every later call
    // fails.
    state.poisoned = true;
    return err("listener table poisoned");
  }
}

// Accepts only https addresses with a host and no user name or password. The opener gets the
// parsed href, not the raw text.
Status oauth_open(std::string_view raw) {
  const auto u = url::parse(raw);
  if (!u) return err("invalid authorization URL");
  if (u->scheme() != "https" || !u->has_host()) return err("authorization URL must be https");
  if (!u->username().empty() || u->has_password()) return err("authorization URL must not contain credentials");
  process::Options o;
  o.argv = {"xdg-open", u->href()};
  auto child = process::spawn(o);
  if (!child) return err("could not open system browser: " + child.error());
  // The program does not wait for the opener; a detached reaper collects its exit status.
  try {
    // If this thread cannot be created, the child is polled once without waiting.
    std::thread([pid = child->pid] { (void)process::wait(pid); }).detach();
  } catch (const std::exception&) {
    (void)process::wait_for(child->pid, std::chrono::milliseconds(0));
  }
  return {};
}

// The listener leaves the table under the lock, so a second wait on the same port fails. A later
// `oauth_listen` clearing the table does not close the listener being waited on.
Result<std::string> oauth_wait(std::uint16_t port, std::uint64_t timeout_ms, OauthListeners& state) {
  Listener listener;
  {
    std::lock_guard lock(state.mutex);
    if (state.poisoned) return err("listener table poisoned");
    const auto it = state.listeners.find(port);
    if (it == state.listeners.end()) return err("no listener on that port (oauth_listen first)");
    listener = std::move(it->second);
    state.listeners.erase(it);
  }
  try {
    return wait_for_return(std::move(listener), timeout_ms);
  } catch (const std::exception& e) {
    return err(std::string("join failed: ") + e.what());
  }
}

Result<std::string> wait_for_return(Listener listener, std::uint64_t timeout_ms) {
  // For example, 0 becomes 1000 ms and 900000 becomes 600000 ms.
  const auto limit = std::clamp(timeout_ms, kMinWaitMs, kMaxWaitMs);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  while (true) {
    if (Clock::now() >= deadline) return err("sign-in timed out");
    // On the non-blocking listener, EAGAIN means nothing is pending; the 50 ms sleep keeps the
    // deadline checked about that often.
    const int c = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return err("accept failed: " + os_error_text(errno));
    }
    // Reuses `Listener` as the owner of the connection's fd.
    Listener conn(c);  // closes the connection on every path
    const auto line = read_request_line(c, deadline);
    // A connection that times out, errors or sends a malformed line is closed without an answer,
    // and the wait goes on.
    if (!line) continue;
    const auto request = read_return_request(*line);
    if (!request) continue;
    send_all(c, reply(request->query.has_value()));
    // "GET /favicon.ico HTTP/1.1" gets a 404 and the wait continues, while "GET /cb?code=x
    // HTTP/1.1" gets the page and answers "code=x".
    if (request->query) return *request->query;
  }
}

std::optional<ReturnRequest> read_return_request(std::string_view line) {
  if (!text::is_valid_utf8(line)) return std::nullopt;
  const auto pieces = unicode::split_white_space(line);
  if (pieces.size() < 2) return std::nullopt;
  const auto target = pieces[1];
  const auto q = target.find('?');
  if (q == std::string_view::npos) return ReturnRequest{};
  // A target ending in "?" gives a present but empty query, which still counts as the redirect.
  return ReturnRequest{std::string(target.substr(q + 1))};
}

}  // namespace tovik::oauth
