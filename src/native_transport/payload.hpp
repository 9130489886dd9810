#pragma once
// Received payloads whose storage is used again. Large buffers go back to a process-wide pool when
// the payload is dropped, on whichever thread drops it: a 64 KiB buffer allocated by a session's
// reader and freed by the page's thread otherwise makes the allocator return its pages to the system
// and fault them in again for every frame, which costs more than decrypting it.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tovik::native_transport {

using Bytes = std::vector<std::uint8_t>;

class Payload {
 public:
  // Smaller payloads are ordinary allocations; the allocator keeps those cheap by itself.
  static constexpr std::size_t POOLED_MIN = 16 * 1024;
  // Spare capacity the pool keeps at most, for all sessions together; the rest is freed.
  static constexpr std::size_t POOL_BUDGET = 8 * 1024 * 1024;

  Payload() = default;
  explicit Payload(Bytes bytes) : bytes_(std::move(bytes)) {}
  // Storage for `size` bytes whose contents are unspecified; large ones come from the pool.
  static Payload with_size(std::size_t size);

  Payload(Payload&& o) noexcept = default;
  Payload& operator=(Payload&& o) noexcept {
    if (this != &o) {
      recycle();
      bytes_ = std::move(o.bytes_);
      o.bytes_ = Bytes();
    }
    return *this;
  }
  Payload(const Payload& o) : bytes_(o.bytes_) {}
  Payload& operator=(const Payload& o) {
    if (this != &o) bytes_ = o.bytes_;
    return *this;
  }
  ~Payload() { recycle(); }

  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  operator const Bytes&() const { return bytes_; }  // NOLINT: reads like the bytes it holds
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }
  bool operator==(const Payload& o) const { return bytes_ == o.bytes_; }

  // Spare buffers held by the pool now (for tests and the benchmark).
  static std::size_t pooled_for_testing();

 private:
  void recycle() noexcept;
  Bytes bytes_;
};

}  // namespace tovik::native_transport
