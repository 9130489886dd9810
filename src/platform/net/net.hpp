#pragma once
// Small blocking TCP layer over POSIX sockets: IP addresses, an owning socket, connect with a
// time-out, read/write time-outs, whole reads and writes. Failures carry the operating system's
// text followed by " (os error N)".
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/result.hpp"

namespace tovik::net {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint32_t scope_id = 0;            // IPv6 only; 0 = none

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static std::optional<IpAddr> parse(std::string_view text);  // dotted quad or IPv6 text (no scope)
  static std::optional<IpAddr> from_sockaddr(const sockaddr* sa);
  std::string to_string() const;  // without the scope
  socklen_t to_sockaddr(std::uint16_t port, sockaddr_storage& out) const;
  bool operator==(const IpAddr& o) const { return v6 == o.v6 && bytes == o.bytes && scope_id == o.scope_id; }
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();
  int release() { return std::exchange(fd_, -1); }

  Result<Socket> try_clone() const;  // dup(2)
  Status set_read_timeout(std::optional<std::chrono::milliseconds> t) const;   // absent: block forever
  Status set_write_timeout(std::optional<std::chrono::milliseconds> t) const;
  Status read_exact(std::span<std::uint8_t> out) const;
  Status write_all(std::span<const std::uint8_t> data) const;
  void shutdown_both() const;  // errors ignored
  std::optional<IpAddr> peer_address() const;

 private:
  int fd_ = -1;
};

// Connects with a time-out; the cause of a failure is in the text.
Result<Socket> connect(const IpAddr& addr, std::uint16_t port, std::chrono::milliseconds timeout);

class Listener {
 public:
  // Binds and listens on (addr, port); port 0 lets the system choose.
  static Result<Listener> bind(const IpAddr& addr, std::uint16_t port);
  Result<std::uint16_t> local_port() const;
  Result<Socket> accept() const;
  int fd() const { return sock_.fd(); }

 private:
  Socket sock_;
};

}  // namespace tovik::net
