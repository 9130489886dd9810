/*
 * Implements the blocking TCP layer with plain POSIX calls, turning failures into errors that
 * carry errno's text through last_error. Socket owns one descriptor and closes it on close, on
 * move-assignment or on destruction, while try_clone hands out an independent duplicate. connect
 * opens the socket non-blocking only to bound the handshake with poll, then makes it blocking
 * again and sets TCP_NODELAY, as accept also does. Listener binds with SO_REUSEADDR and a backlog
 * of 128.
 */
#include "platform/net/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/os_error.hpp"

namespace tovik::net {

namespace {
Error last_error() { return err(os_error_text(errno)); }
}  // namespace

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

// The copy gives inet_pton the NUL-terminated text a string_view may lack. IPv4 is tried first, so
// a dotted quad is never read as IPv6.
std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

// Families other than IPv4 and IPv6 give no result; the IPv6 scope is kept so link-local addresses
// can be dialled.
std::optional<IpAddr> IpAddr::from_sockaddr(const sockaddr* sa) {
  IpAddr ip;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &s6->sin6_addr, 16);
    ip.scope_id = s6->sin6_scope_id;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// The storage is zeroed first, so fields such as sin_zero and sin6_flowinfo are 0. The returned
// length of the filled struct is what connect and bind need.
socklen_t IpAddr::to_sockaddr(std::uint16_t port, sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (!v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  s->sin6_scope_id = scope_id;
  std::memcpy(&s->sin6_addr, bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// F_DUPFD_CLOEXEC duplicates with close-on-exec set; the clone shares the connection but is closed
// separately.
Result<Socket> Socket::try_clone() const {
  int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return Socket(fd);
}

namespace {
// An absent time-out leaves tv at zero, which the option reads as none. For example, 2500 ms
// becomes 2 s and 500000 µs.
Status set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> t) {
  timeval tv{};
  if (t) {
    tv.tv_sec = static_cast<time_t>(t->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t->count() % 1000) * 1000);
  }
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
  return {};
}
}  // namespace

Status Socket::set_read_timeout(std::optional<std::chrono::milliseconds> t) const { return set_timeout(fd_, SO_RCVTIMEO, t); }
Status Socket::set_write_timeout(std::optional<std::chrono::milliseconds> t) const { return set_timeout(fd_, SO_SNDTIMEO, t); }

// Retries after EINTR until out is full. A peer that closes part-way is an error, and with a read
// time-out set, recv's EAGAIN ends the loop as an error.
Status Socket::read_exact(std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return err("the connection closed before the data was complete");
    } else if (errno != EINTR) {
      return last_error();
    }
  }
  return {};
}

Status Socket::write_all(std::span<const std::uint8_t> data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return last_error();
    }
  }
  return {};
}

void Socket::shutdown_both() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::optional<IpAddr> Socket::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return IpAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// A pending handshake is awaited with poll for up to timeout, and each EINTR restarts the full
// wait. SO_ERROR then gives the outcome. Afterwards the socket is made blocking again, so
// read_exact and write_all block.
Result<Socket> connect(const IpAddr& addr, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(port, ss);
  Socket s(::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return last_error();
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return last_error();
    pollfd p{s.fd(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return last_error();
    // Zero ready descriptors means the time passed with the connection still pending.
    if (r == 0) return err(os_error_text(ETIMEDOUT));
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_error, &sl);
    if (so_error != 0) return err(os_error_text(so_error));
  }
  int flags = fcntl(s.fd(), F_GETFL);
  fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

Result<Listener> Listener::bind(const IpAddr& addr, std::uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(port, ss);
  Listener l;
  l.sock_ = Socket(::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.sock_.valid()) return last_error();
  int one = 1;
  // Lets a restart bind the port while old connections linger in TIME_WAIT.
  setsockopt(l.sock_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l.sock_.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
  if (::listen(l.sock_.fd(), 128) != 0) return last_error();
  return l;
}

Result<std::uint16_t> Listener::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  // Anything other than IPv4 is read as IPv6, the only other family bind creates.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Result<Socket> Listener::accept() const {
  int fd = ::accept4(sock_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return last_error();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Socket(fd);
}

}  // namespace tovik::net
