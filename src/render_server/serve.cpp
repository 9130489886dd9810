/*
 * Runs the render server's accept loop and answers one request per connection. serve accepts
 * connections one at a time and hands each to serve_connection. serve_connection turns away peers
 * that are not loopback, sets 30-second socket time-outs, then writes the reply that
 * answer_request builds. answer_request reads a 4-byte big-endian length and a JSON body, then
 * goes through parsing, the token check, ping, argument building, classification and the render
 * callback. The render blocks this thread, so no other connection is accepted until the render
 * finishes.
 */
#include "render_server/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "render_server/advert.hpp"
#include "render_server/protocol.hpp"

namespace tovik::render_server {
namespace {

// Caps each single poll wait, and is also the send and receive time-out that serve_connection sets
// on every accepted socket.
constexpr int kIoTimeoutSecs = 30;
// One request may take at most this long to arrive in full, however it trickles in.
constexpr auto kRequestDeadline = std::chrono::seconds(60);

bool is_loopback_peer(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Reads exactly `size` bytes; each wait is bounded by the socket time-out and the whole read by
// the request deadline.
Status read_exact(int fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    // The time left is worked out again on every pass, so a client sending one byte at a time
    // still runs into the overall deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return err("timed out waiting for the request");
    pollfd p{fd, POLLIN, 0};
    // Waits the smaller of the time left and 30 s; with 45 s left it waits 30000 ms, with 12 s
    // left 12000 ms. A poll that ends with no data fails the read at once instead of looping.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), kIoTimeoutSecs * 1000LL));
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    if (r == 0) return err("timed out waiting for data");
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0) {
      // EAGAIN can come from the SO_RCVTIMEO time-out, so the loop goes back to the poll, which
      // the deadline still bounds.
      if (errno == EINTR || errno == EAGAIN) continue;
      return err(std::strerror(errno));
    }
    // A zero-byte recv means the peer closed its side before all `size` bytes arrived.
    if (n == 0) return err("the connection was closed early");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Every failure is turned into an error reply body, so the caller always has something to send
// back. One deadline covers both the length read and the body read.
std::string answer_request(int fd, const std::string& token, const std::string& version, const RenderStep& render) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  unsigned char head[4];
  if (auto s = read_exact(fd, reinterpret_cast<char*>(head), 4, deadline); !s)
    return error_reply("could not read the frame length: " + s.error());
  // Decodes the length as big-endian; the bytes 00 00 01 00 give 256.
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Both checks run before the body buffer is allocated, so the buffer never grows past
  // kMaxRequestBytes.
  if (n == 0) return error_reply("an empty frame is not a request");
  if (n > kMaxRequestBytes)
    return error_reply("frame of " + std::to_string(n) + " bytes is over the " + std::to_string(kMaxRequestBytes) +
                       "-byte limit");
  std::string body(n, '\0');
  if (auto s = read_exact(fd, body.data(), n, deadline); !s)
    return error_reply("could not read the frame body: " + s.error());
  auto request = parse_request(body);
  if (!request) return error_reply("could not read the request: " + request.error());
  // The token is checked before the op, so even a ping needs the right token.
  if (!token_matches(token, request->token)) return error_reply("wrong or missing token");
  if (request->op && *request->op == "ping") return ping_reply(static_cast<std::uint64_t>(::getpid()), version);
  auto args = build_args(*request);
  if (!args) return error_reply(args.error());
  const cli::Mode mode = cli::classify(*args);
  if (const auto* usage = mode.get_if<cli::Mode::Usage>()) return error_reply(usage->message);
  const auto* job = mode.get_if<cli::Mode::Cli>();
  if (job == nullptr) return error_reply("that job does not name a tool to render");
  // The result must come back in the reply or go to the output file, so a job set to write to
  // stdout is refused before any window opens.
  if (job->job.stdout) return error_reply("a render job cannot write to stdout");
  Outcome outcome = render(job->job);
  if (auto* bytes = std::get_if<Outcome::Bytes>(&outcome.value)) return bytes_reply(bytes->bytes, bytes->filename);
  if (auto* written = std::get_if<Outcome::Written>(&outcome.value)) return written_reply(written->path, written->size);
  // An outcome that is neither Bytes nor Written must be Failed, because the variant has only
  // these three alternatives.
  return error_reply(std::get<Outcome::Failed>(outcome.value).message);
}

bool serve_connection(int fd, const std::string& token, const std::string& version, const RenderStep& render) {
  // A refused peer is shut down and closed without any reply written.
  if (!is_loopback_peer(fd)) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return false;
  }
  // The setsockopt results are not checked; on failure the socket keeps its earlier time-outs, and
  // read_exact's deadline still applies.
  const timeval tv{kIoTimeoutSecs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string reply = answer_request(fd, token, version, render);
  // If the reply cannot be written, the drain is skipped and the socket is closed at once.
  if (write_frame(fd, reply)) {
    // Close gracefully: a client that sent more than one frame must still get its whole reply
    // rather than a reset, so drain briefly after shutting down our side.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    // The drain lasts at most 500 ms, in 100 ms polls, and stops early when recv reports end of
    // stream or an error; anything read is thrown away.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
      if (got <= 0) break;
    }
  }
  ::close(fd);
  // True even when writing the reply failed; only a refused peer gives false.
  return true;
}

void serve(int listener, std::string token, std::string version, RenderStep render) {
  for (;;) {
    // Accept errors are ignored and the loop tries again at once.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The activity time is stamped on accept and again after a connection is answered, so a long
    // render is followed by a fresh stamp. A refused peer counts only at accept.
    LAST_ACTIVITY.store(now_ms(), std::memory_order_relaxed);
    if (serve_connection(fd, token, version, render)) LAST_ACTIVITY.store(now_ms(), std::memory_order_relaxed);
  }
}

}  // namespace tovik::render_server
