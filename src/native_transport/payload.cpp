#include "native_transport/payload.hpp"

#include <mutex>

#include "platform/noise/noise.hpp"

namespace tovik::native_transport {

namespace {

// Every pooled buffer can hold the largest payload a transport message carries, so a buffer taken
// from the pool never grows.
constexpr std::size_t POOLED_CAPACITY = noise::MAX_MESSAGE - noise::TAG_LEN - 1;

struct Pool {
  Pool() { spare.reserve(Payload::POOL_BUDGET / Payload::POOLED_MIN); }  // pushes never allocate
  std::mutex mutex;
  std::vector<Bytes> spare;
  std::size_t spare_bytes = 0;
};

Pool& pool() {
  static auto* p = new Pool();  // never destroyed: payloads and detached readers may outlive main
  return *p;
}

}  // namespace

Payload Payload::with_size(std::size_t size) {
  Payload p;
  if (size >= POOLED_MIN) {
    auto& pl = pool();
    {
      std::lock_guard lock(pl.mutex);
      if (!pl.spare.empty()) {
        p.bytes_ = std::move(pl.spare.back());
        pl.spare.pop_back();
        pl.spare_bytes -= p.bytes_.capacity();
      }
    }
    if (p.bytes_.capacity() < POOLED_CAPACITY) p.bytes_.reserve(POOLED_CAPACITY);
  }
  // A reused buffer keeps its old length, so same-sized frames are not zero-filled again.
  p.bytes_.resize(size);
  return p;
}

void Payload::recycle() noexcept {
  const std::size_t cap = bytes_.capacity();
  if (cap < POOLED_MIN) return;
  Bytes dropped;  // freed after the lock is released
  {
    auto& pl = pool();
    std::lock_guard lock(pl.mutex);
    if (pl.spare_bytes + cap <= POOL_BUDGET && pl.spare.size() < pl.spare.capacity()) {
      pl.spare.push_back(std::move(bytes_));
      pl.spare_bytes += cap;
    } else {
      dropped = std::move(bytes_);
    }
  }
  bytes_ = Bytes();
}

std::size_t Payload::pooled_for_testing() {
  auto& pl = pool();
  std::lock_guard lock(pl.mutex);
  return pl.spare.size();
}

}  // namespace tovik::native_transport
