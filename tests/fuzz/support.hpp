#pragma once
// What the fuzz targets share: splitting an input into pieces, a connected socket that holds the
// input as the peer's bytes, and a check that stops the run with a message the fuzzer keeps.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::fuzz {

// A property every input must keep; a broken one ends the run as a crash with this line.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces between `separator` bytes (empty ones kept): arguments, terms, several messages.
inline std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find(separator, at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// Reads an input front to back: bytes, small numbers, and length-prefixed pieces. Reading past
// the end gives zeros and empty pieces, so every input is a whole script.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  // A piece of at most `limit` bytes whose length comes first (two bytes).
  std::string piece(std::size_t limit = 65535) {
    std::size_t n = u16();
    if (n > limit) n = limit;
    if (n > size_ - std::min(at_, size_)) n = size_ - std::min(at_, size_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  std::string rest() {
    std::string out = at_ < size_ ? std::string(reinterpret_cast<const char*>(data_ + at_), size_ - at_) : "";
    at_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A connected pair of stream sockets: `peer_bytes` has been sent from the far end, which then
// closed its sending side, so reads see those bytes and then the end of the stream. Writes to the
// near end go nowhere but fail for no reason the reader would not also see in life.
class Connection {
 public:
  explicit Connection(std::string_view peer_bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    near_ = fds[0];
    far_ = fds[1];
    // Room for the whole input and for what the reader answers.
    const int room = 4 << 20;
    ::setsockopt(far_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(near_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::setsockopt(near_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    while (!peer_bytes.empty()) {
      const ssize_t n = ::send(far_, peer_bytes.data(), peer_bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;  // the rest would not fit: the reader sees a shorter stream
      peer_bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(far_, SHUT_WR);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (near_ >= 0) ::close(near_);
    ::close(far_);
  }
  // The near end; take() hands its ownership over.
  int fd() const { return near_; }
  int take() {
    const int fd = near_;
    near_ = -1;
    return fd;
  }
  // What the reader wrote back, as far as it has arrived.
  std::string answer() const {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(far_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int near_ = -1;
  int far_ = -1;
};

}  // namespace tovik::fuzz
