#pragma once
// Registered transport sessions: the process-wide registry (at most 64), one reader thread per
// session queueing frames by lane, the transport listener with its handshake threads, and the
// operations behind the transport page commands.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_transport/frames.hpp"
#include "platform/core/guarded.hpp"

namespace tovik::native_transport {

inline constexpr std::size_t MAX_SESSIONS = 64;
inline constexpr std::size_t MAX_QUEUED_FRAMES = 1024;   // ops and beam
inline constexpr std::size_t MAX_PRESENCE = 256;         // newest kept
inline constexpr std::uint64_t UNADOPTED_MAX_AGE_MS = 30000;
// An inbound session nobody has adopted yet may hold at most this many payload bytes; its reader
// then stops reading until the page adopts it, drains it, or it is reaped.
inline constexpr std::size_t UNADOPTED_QUEUE_BYTES = 1 << 20;
// Inbound connections still in their handshake; more are closed at once.
inline constexpr int MAX_HANDSHAKES = 16;

// A first-in-first-out queue of at most `capacity` entries in storage allocated once, so that the
// reader and the page move frames in and out without going to the allocator for each one.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(capacity) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == slots_.size(); }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return slots_[(head_ + size_ - 1) % slots_.size()]; }
  const T& back() const { return slots_[(head_ + size_ - 1) % slots_.size()]; }
  // Only when not full.
  void push_back(T value) {
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }
  // Only when not empty.
  T pop_front() {
    T value = std::move(slots_[head_]);
    slots_[head_] = T();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return value;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct Inbox {
  Ring<std::pair<Lane, Payload>> frames{MAX_QUEUED_FRAMES};
  Ring<Payload> presence{MAX_PRESENCE};
  std::size_t queued_bytes = 0;
};

struct SharedInbox {
  Guarded<Inbox> box;
  std::condition_variable cv;
};

struct SessionEntry {
  noise::Hash hash{};
  std::shared_ptr<Guarded<noise::TransportState>> transport;
  std::shared_ptr<Guarded<net::Socket>> writer;
  std::shared_ptr<SharedInbox> inbox;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<std::atomic<bool>> adopted;
  std::uint64_t created_ms = 0;
  std::shared_ptr<net::Socket> shutdown_handle;
};

using Registry = std::map<std::string, SessionEntry>;
Guarded<Registry>& registry();

// Milliseconds since the Unix epoch (0 before it); tests may replace the clock.
std::uint64_t now_ms();
void set_clock_for_testing(std::uint64_t (*clock)());

// Binds the transport listener on 0.0.0.0 on the first call and answers the same port afterwards.
Result<std::uint16_t> ensure_transport_listener();

// Takes the session over: starts its reader and registers it; answers the new id.
Result<std::string> register_session(NativeSession session, bool adopted);
// Removes and shuts down unadopted sessions older than 30,000 ms.
void reap_unadopted(std::uint64_t now);

struct NativeConnected {
  std::string session_id;
  std::string plate_hex;
};
struct NativeFrame {
  Lane lane;
  Payload data;
};

std::string hex(noise::ByteView bytes);
// Lenient base64: white space and "=" anywhere, unpadded groups, a lone last character ignored.
std::optional<Bytes> base64_decode(std::string_view text);
// The same into a buffer the caller keeps; false (and `out` unspecified) on a character outside base64.
bool base64_decode_into(std::string_view text, Bytes& out);

// Finds a nearby device's address and transport port by peer id; absent when it is not listed or
// advertises no transport port. The nearby subsystem supplies it (nearby::resolve_transport).
using PeerLookup = std::function<std::optional<std::pair<net::IpAddr, std::uint16_t>>(const std::string&)>;

// The page operations (the command adapters are in commands.hpp).
// Opens, authenticates and registers (adopted) a session to a nearby device.
Result<NativeConnected> native_connect(const std::string& peer_id, const PeerLookup& lookup);
std::vector<NativeConnected> native_poll_inbound();
bool native_adopt(const std::string& session_id);
std::optional<std::string> native_plate(const std::string& session_id);
Status native_send(const std::string& session_id, const std::string& lane, const std::string& data);
Result<std::vector<NativeFrame>> native_recv(const std::string& session_id);
void native_close(const std::string& session_id);

}  // namespace tovik::native_transport
