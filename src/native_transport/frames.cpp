/*
 * Carries bytes over a transport connection: 4-byte big-endian length headers with separate caps
 * for handshake and transport frames, then the commitment and the three-message Noise handshake,
 * then lane-tagged encrypted messages. The initiator sends a fresh public key as its first frame;
 * the responder hands it to its handshake state and, after hs3, requires the remote static key to
 * equal it. The accept loop filters peers by address and bounds concurrent handlers through a
 * shared counter. FrameReader serves transport frames from one reusable buffer, and errors are
 * text prefixed with the failing step.
 */
#include "native_transport/frames.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/core/os_error.hpp"

namespace tovik::native_transport {

using namespace std::chrono_literals;

namespace {
// Bounds net::connect in connect_initiator. The read timeout is set on the stream for every
// handshake read, on both sides.
constexpr auto CONNECT_TIMEOUT = 8s;
constexpr auto HANDSHAKE_READ_TIMEOUT = 10s;

Error prefixed(const char* step, const std::string& cause) { return err(std::string(step) + ": " + cause); }

// The header is big-endian: bytes 00 00 01 00 give 256. A zero or over-limit length fails before
// the body is allocated, so the buffer never exceeds `max`.
Result<Bytes> read_frame(const net::Socket& stream, std::size_t max, const char* range_text) {
  std::uint8_t head[4];
  if (auto st = stream.read_exact(head); !st) return std::move(st).take_error();
  const std::uint32_t len = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                            (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
  if (len == 0 || len > max) return err(range_text);
  Bytes body(len, 0);
  if (auto st = stream.read_exact(body); !st) return std::move(st).take_error();
  return body;
}

// Writes the next handshake message with an empty payload and sends it as one frame.
Status send_handshake(noise::HandshakeState& hs, const net::Socket& stream, const char* step) {
  // The message is written into this fixed buffer, and its returned length is what gets framed.
  std::uint8_t buf[HANDSHAKE_BUFFER] = {};
  auto n = hs.write_message({}, buf);
  if (!n) return prefixed(step, n.error());
  return write_len_prefixed(stream, noise::ByteView(buf, *n));
}

// Reads one handshake frame as the next Noise message; the payload is ignored.
Status receive_handshake(noise::HandshakeState& hs, const net::Socket& stream, const char* step) {
  auto frame = read_handshake_frame(stream);
  if (!frame) return std::move(frame).take_error();
  std::uint8_t buf[HANDSHAKE_BUFFER] = {};
  // The decrypted payload lands in buf and is dropped; only the handshake state's advance matters.
  auto n = hs.read_message(*frame, buf);
  if (!n) return prefixed(step, n.error());
  return {};
}
}  // namespace

std::string_view lane_name(Lane lane) {
  switch (lane) {
    case Lane::Ops: return "ops";
    case Lane::Presence: return "presence";
    case Lane::Beam: return "beam";
  }
  return "ops";
}

std::optional<Lane> lane_from_name(std::string_view name) {
  if (name == "ops") return Lane::Ops;
  if (name == "presence") return Lane::Presence;
  if (name == "beam") return Lane::Beam;
  return std::nullopt;
}

bool is_private(const net::IpAddr& a) {
  const auto& b = a.bytes;
  if (!a.v6) {
    // (b[1] & 0xF0) == 16 keeps 172.16 to 172.31: 172.31 gives 0x1F & 0xF0 = 0x10, while 172.32
    // gives 0x20.
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  static const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == loopback) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return (b[0] & 0xFE) == 0xFC;                            // fc00::/7
}

void accept_private_connections(net::Listener listener, std::atomic<int>& active, int cap,
                                std::function<void(net::Socket)> handle) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      std::this_thread::sleep_for(10ms);  // e.g. out of descriptors: do not spin
      continue;
    }
    auto peer = conn->peer_address();
    // A connection whose peer address cannot be read is dropped the same way.
    if (!peer || !is_private(*peer)) continue;  // closed without a word
    // The slot is taken first and given back if the old count had reached the cap. With cap 4 and
    // 4 active, fetch_add returns 4, the count goes back to 4 and the socket closes when conn goes
    // out of scope.
    if (active.fetch_add(1) >= cap) {
      active.fetch_sub(1);
      continue;
    }
    try {
      // The handler thread owns the socket and a copy of `handle`, but holds `active` by
      // reference, so the counter must outlive every handler. The slot is released only after
      // `handle` returns.
      std::thread(
          [&active, handle](net::Socket s) {
            handle(std::move(s));
            active.fetch_sub(1);
          },
          std::move(*conn))
          .detach();
    } catch (const std::system_error&) {
      active.fetch_sub(1);  // the connection closed with the unstarted thread's argument
    }
  }
}

Status write_len_prefixed(const net::Socket& stream, noise::ByteView bytes) {
  // Header and body go out as two separate writes, in the same big-endian layout read_frame
  // decodes.
  const auto len = static_cast<std::uint32_t>(bytes.size());
  const std::uint8_t head[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
  if (auto st = stream.write_all(head); !st) return st;
  return stream.write_all(bytes);
}

Result<Bytes> read_handshake_frame(const net::Socket& stream) {
  return read_frame(stream, HANDSHAKE_FRAME_MAX, "handshake frame length out of range");
}

Result<Bytes> read_raw_frame(const net::Socket& stream) {
  return read_frame(stream, TRANSPORT_FRAME_MAX, "frame length out of range");
}

Result<NativeSession> finish_session(net::Socket stream, const noise::HandshakeState& hs) {
  noise::Hash hash = hs.handshake_hash();
  auto transport = hs.to_transport_mode();
  if (!transport) return prefixed("transport mode", transport.error());
  return NativeSession{hash, std::move(*transport), std::move(stream)};
}

Result<NativeSession> connect_initiator(const net::IpAddr& addr, std::uint16_t port) {
  net::IpAddr target = addr;
  target.scope_id = 0;
  auto stream = net::connect(target, port, CONNECT_TIMEOUT);
  if (!stream) return err("could not reach that device");
  if (auto st = stream->set_read_timeout(HANDSHAKE_READ_TIMEOUT); !st) return std::move(st).take_error();
  auto params = noise::parse_params(noise::PROTOCOL_NAME);
  if (!params) return prefixed("noise params", params.error());
  auto keys = noise::generate_keypair();
  if (!keys) return prefixed("keypair", keys.error());
  // This is the commitment: a fresh key pair per connection, whose public key goes out raw as the
  // first frame, before any handshake message, for the responder to check later.
  if (auto st = write_len_prefixed(*stream, keys->public_key); !st) return std::move(st).take_error();
  auto hs = noise::HandshakeState::initiator(*params, keys->private_key, keys->public_key);
  if (!hs) return prefixed("initiator", hs.error());
  // The initiator writes hs1, reads hs2 and writes hs3, and accept runs the mirror order. The read
  // timeout set above stays on the stream.
  if (auto st = send_handshake(*hs, *stream, "hs1"); !st) return std::move(st).take_error();
  if (auto st = receive_handshake(*hs, *stream, "hs2"); !st) return std::move(st).take_error();
  if (auto st = send_handshake(*hs, *stream, "hs3"); !st) return std::move(st).take_error();
  return finish_session(std::move(*stream), *hs);
}

Result<NativeSession> accept(net::Socket stream) {
  // Every early return drops `stream`, which closes the connection.
  if (auto st = stream.set_read_timeout(HANDSHAKE_READ_TIMEOUT); !st) return std::move(st).take_error();
  auto commitment = read_handshake_frame(stream);
  if (!commitment) return std::move(commitment).take_error();
  // Anything but exactly DH_LEN bytes is refused before any key material is made.
  if (commitment->size() != noise::DH_LEN) return err("invalid static commitment");
  auto params = noise::parse_params(noise::PROTOCOL_NAME);
  if (!params) return prefixed("noise params", params.error());
  auto keys = noise::generate_keypair();
  if (!keys) return prefixed("keypair", keys.error());
  auto hs = noise::HandshakeState::responder(*params, keys->private_key, *commitment);
  if (!hs) return prefixed("responder", hs.error());
  if (auto st = receive_handshake(*hs, stream, "hs1"); !st) return std::move(st).take_error();
  if (auto st = send_handshake(*hs, stream, "hs2"); !st) return std::move(st).take_error();
  if (auto st = receive_handshake(*hs, stream, "hs3"); !st) return std::move(st).take_error();
  auto rs = hs->remote_static();
  if (!rs) return err("no remote static after handshake");
  // The static key the initiator revealed in the handshake must be the one it committed to in the
  // first frame; otherwise the connection is dropped.
  if (std::memcmp(rs->data(), commitment->data(), noise::DH_LEN) != 0) return err("static commitment mismatch");
  return finish_session(std::move(stream), *hs);
}

Status seal_frame_into(noise::TransportState& transport, Lane lane, noise::ByteView payload, Bytes& frame) {
  // One buffer for the whole frame: header, then the lane byte and the payload encrypted straight from
  // the caller's bytes. Callers that send often keep the buffer: fresh 64 KiB buffers cost more than
  // the cipher.
  const auto lane_byte = static_cast<std::uint8_t>(lane);
  // Sized for header, lane byte, payload and tag: a 1,000-byte payload needs 4 + 1 + 1000 +
  // TAG_LEN bytes. Encryption writes from offset 4 so the header can be filled in afterwards.
  frame.resize(4 + 1 + payload.size() + noise::TAG_LEN);
  auto n = transport.write_message(noise::ByteView(&lane_byte, 1), payload,
                                   noise::WritableBytes(frame.data() + 4, frame.size() - 4));
  if (!n) return prefixed("noise encrypt", n.error());
  // This is the same cap read_raw_frame and FrameReader enforce, so no frame goes out that the
  // receiver would refuse.
  if (*n > TRANSPORT_FRAME_MAX) return err("frame exceeds cap");
  const auto len = static_cast<std::uint32_t>(*n);
  frame[0] = std::uint8_t(len >> 24), frame[1] = std::uint8_t(len >> 16), frame[2] = std::uint8_t(len >> 8),
  frame[3] = std::uint8_t(len);
  frame.resize(4 + *n);
  return {};
}

Result<Bytes> seal_frame(noise::TransportState& transport, Lane lane, noise::ByteView payload) {
  Bytes frame;
  if (auto st = seal_frame_into(transport, lane, payload, frame); !st) return std::move(st).take_error();
  return frame;
}

Result<Lane> decrypt_frame_into(noise::TransportState& transport, noise::ByteView body, Bytes& payload) {
  // Room for everything after the lane byte; a body too short to hold a tag fails in the decryption.
  const std::size_t plain_max = body.size() > noise::TAG_LEN ? body.size() - noise::TAG_LEN : 0;
  payload.resize(plain_max > 0 ? plain_max - 1 : 0);
  std::uint8_t lane = 0;
  auto n = transport.read_message(body, noise::WritableBytes(&lane, 1), payload);
  if (!n) return prefixed("noise decrypt", n.error());
  // n counts the lane byte too, so the payload is n - 1 bytes. Lane values 1 to 3 match the Lane
  // enumerators.
  if (*n == 0 || lane < 1 || lane > 3) return err("unknown lane byte");
  payload.resize(*n - 1);
  return static_cast<Lane>(lane);
}

Result<std::pair<Lane, Bytes>> decrypt_frame(noise::TransportState& transport, noise::ByteView body) {
  Bytes payload;
  auto lane = decrypt_frame_into(transport, body, payload);
  if (!lane) return std::move(lane).take_error();
  return std::pair<Lane, Bytes>{*lane, std::move(payload)};
}

Status FrameReader::fill(std::size_t want, std::size_t ahead) {
  // Nothing is read when enough is already buffered, so small frames fetched together by one recv
  // are served without system calls.
  if (end_ - start_ >= want) return {};
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ + want > buf_.size()) {
    // Only the start of one frame is left: move it to the front to make room for the rest.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Example: the header read is fill(4, buffer size), so limit is the whole buffer. A 65,536-byte
  // body is fill(65,540, 4), so recv stops at most four bytes past it, which is just the next
  // header.
  const std::size_t limit = std::min(buf_.size(), start_ + want + ahead);
  while (end_ - start_ < want) {
    // EINTR is retried. A zero return means the peer closed mid-frame.
    ssize_t n = ::recv(stream_.fd(), buf_.data() + end_, limit - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return err("the connection closed before the data was complete");
    } else if (errno != EINTR) {
      return err(os_error_text(errno));
    }
  }
  return {};
}

Result<noise::ByteView> FrameReader::next() {
  // Small reads for the header take whatever has arrived, several small frames at once.
  if (auto st = fill(4, buf_.size()); !st) return std::move(st).take_error();
  const std::uint8_t* head = buf_.data() + start_;
  const std::uint32_t len = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                            (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
  // Checked before the body is buffered, so want never exceeds 4 + TRANSPORT_FRAME_MAX, which fits
  // in BUFFER.
  if (len == 0 || len > TRANSPORT_FRAME_MAX) return err("frame length out of range");
  // The body's read stops at the next header, so the next large frame starts at the front again and
  // no partial frame has to be moved.
  if (auto st = fill(4 + std::size_t(len), 4); !st) return std::move(st).take_error();
  noise::ByteView body(buf_.data() + start_ + 4, len);
  // Advancing start_ hands these bytes over, and the next fill may overwrite or move them.
  start_ += 4 + std::size_t(len);
  return body;
}

}  // namespace tovik::native_transport
