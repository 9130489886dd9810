#pragma once
// What travels on a transport connection: length-prefixed frames, the static commitment, the Noise
// XX handshake with the commitment as prologue, and transport messages holding a lane byte and the
// payload.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/net/net.hpp"
#include "native_transport/payload.hpp"
#include "platform/noise/noise.hpp"

namespace tovik::native_transport {

inline constexpr std::size_t HANDSHAKE_FRAME_MAX = 4096;
inline constexpr std::size_t TRANSPORT_FRAME_MAX = 81920;
inline constexpr std::size_t HANDSHAKE_BUFFER = 1024;

enum class Lane : std::uint8_t { Ops = 1, Presence = 2, Beam = 3 };
std::string_view lane_name(Lane lane);                       // "ops", "presence", "beam"
std::optional<Lane> lane_from_name(std::string_view name);  // exact, case-sensitive

// The private-address rule: IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1,
// fe80::/10, fc00::/7. Everything else (IPv4-mapped IPv6 included) is refused.
bool is_private(const net::IpAddr& addr);

// Accepts connections forever. Those from outside the private ranges, and those beyond `cap` being
// handled at once (counted in `active`), are closed at once; each other one is handled on a thread
// of its own. A failed accept or thread start drops that connection and the loop goes on.
void accept_private_connections(net::Listener listener, std::atomic<int>& active, int cap,
                                std::function<void(net::Socket)> handle);

Status write_len_prefixed(const net::Socket& stream, noise::ByteView bytes);
// 1 to 4,096 bytes, else "handshake frame length out of range" before any body is read.
Result<Bytes> read_handshake_frame(const net::Socket& stream);
// 1 to 81,920 bytes, else "frame length out of range".
Result<Bytes> read_raw_frame(const net::Socket& stream);

// The session reader's way of reading transport frames: the same bounds and texts as read_raw_frame,
// through one buffer kept for the connection's life. A large frame usually takes one read call (the
// next frame's length comes with it), small frames arrive several to a call, and nothing is
// allocated per frame.
class FrameReader {
 public:
  explicit FrameReader(const net::Socket& stream) : stream_(stream), buf_(BUFFER) {}
  // The next frame's body; valid until the next call.
  Result<noise::ByteView> next();

 private:
  // The length header, the largest frame and the next header fit with room to spare.
  static constexpr std::size_t BUFFER = 128 * 1024;
  // Reads until `want` bytes from start_ are buffered; reads run at most `ahead` bytes beyond them.
  Status fill(std::size_t want, std::size_t ahead);

  const net::Socket& stream_;
  Bytes buf_;
  std::size_t start_ = 0;  // the first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte read
};

struct NativeSession {
  noise::Hash hash;
  noise::TransportState transport;
  net::Socket stream;
};

// The initiator side: connect (8 s), commitment, three handshake messages (10 s reads).
Result<NativeSession> connect_initiator(const net::IpAddr& addr, std::uint16_t port);
// The responder side on an accepted connection; the connection is closed on failure.
Result<NativeSession> accept(net::Socket stream);
// Copies the handshake hash, then switches to transport mode ("transport mode: {}").
Result<NativeSession> finish_session(net::Socket stream, const noise::HandshakeState& hs);

// Lane byte + payload, encrypted and framed: "noise encrypt: {}", "frame exceeds cap".
Result<Bytes> seal_frame(noise::TransportState& transport, Lane lane, noise::ByteView payload);
// The same into a buffer the caller keeps between frames.
Status seal_frame_into(noise::TransportState& transport, Lane lane, noise::ByteView payload, Bytes& frame);
// "noise decrypt: {}", "unknown lane byte".
Result<std::pair<Lane, Bytes>> decrypt_frame(noise::TransportState& transport, noise::ByteView body);
// The same into a payload buffer the caller supplies (resized to the payload): the lane byte is split
// off while decrypting, so the payload is written once and never moved.
Result<Lane> decrypt_frame_into(noise::TransportState& transport, noise::ByteView body, Bytes& payload);

}  // namespace tovik::native_transport
