// Transport frames from a peer that finished the handshake, so it holds the session keys and can
// make us decrypt anything it likes; or from one that did not and sends what it likes. The input
// is a script of steps, each a kind byte and a length-prefixed piece:
//   0: the peer seals the piece (lane byte and payload as it wishes) and we decrypt the frame;
//   1: the piece goes to our decryption as it is (it cannot authenticate) and must change nothing;
//   2: we seal the piece on a lane and the peer decrypts it.
// What remains after the script is read as a stream of length-prefixed frames.
#include <algorithm>

#include "fuzz/support.hpp"
#include "native_transport/frames.hpp"

using namespace tovik;
using namespace tovik::native_transport;

namespace {

noise::Key key_of(std::uint8_t seed) {
  noise::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return k;
}

// Our side and the peer's after one honest handshake, fixed for every run.
std::pair<noise::TransportState, noise::TransportState> session() {
  static const auto pair = [] {
    const auto params = *noise::parse_params(noise::PROTOCOL_NAME);
    auto ours = noise::HandshakeState::responder(params, key_of(1), {});
    auto peer = noise::HandshakeState::initiator(params, key_of(2), {});
    ours->set_fixed_ephemeral(key_of(3));
    peer->set_fixed_ephemeral(key_of(4));
    std::vector<std::uint8_t> wire(noise::MAX_MESSAGE), sink(noise::MAX_MESSAGE);
    noise::HandshakeState* order[3][2] = {{&*peer, &*ours}, {&*ours, &*peer}, {&*peer, &*ours}};
    for (auto& [writer, reader] : order) {
      auto n = writer->write_message({}, wire);
      if (!n || !reader->read_message(noise::ByteView(wire.data(), *n), sink)) std::abort();
    }
    return std::make_pair(*ours->to_transport_mode(), *peer->to_transport_mode());
  }();
  return pair;
}

noise::ByteView bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [ours, peer] = session();
  fuzz::Reader in(data, size);
  Bytes payload, frame, wire(noise::MAX_MESSAGE);
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const std::uint8_t kind = in.byte();
    const std::string piece = in.piece();
    if (kind % 4 == 0) {
      // The peer's own plaintext: the first byte is the lane, the rest the payload.
      auto n = peer.write_message(bytes(piece), wire);
      if (!n) {
        FUZZ_CHECK(piece.size() + noise::TAG_LEN > noise::MAX_MESSAGE);
        continue;
      }
      auto lane = decrypt_frame_into(ours, noise::ByteView(wire.data(), *n), payload);
      const bool known = !piece.empty() && piece[0] >= 1 && piece[0] <= 3;
      FUZZ_CHECK(lane.ok() == known);
      if (lane) {
        FUZZ_CHECK(static_cast<std::uint8_t>(*lane) == static_cast<std::uint8_t>(piece[0]));
        FUZZ_CHECK(std::equal(payload.begin(), payload.end(), piece.begin() + 1, piece.end(),
                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
      }
    } else if (kind % 4 == 1) {
      const auto before = ours.receiving_nonce();
      FUZZ_CHECK(!decrypt_frame_into(ours, bytes(piece), payload));
      FUZZ_CHECK(ours.receiving_nonce() == before);
    } else {
      const Lane lane = static_cast<Lane>(1 + kind % 3);
      auto sealed = seal_frame_into(ours, lane, bytes(piece), frame);
      if (!sealed) {
        FUZZ_CHECK(1 + piece.size() + noise::TAG_LEN > noise::MAX_MESSAGE);
        continue;
      }
      const std::uint32_t len = std::uint32_t(frame[0]) << 24 | std::uint32_t(frame[1]) << 16 | std::uint32_t(frame[2]) << 8 | frame[3];
      FUZZ_CHECK(len + 4 == frame.size());
      auto got = decrypt_frame(peer, noise::ByteView(frame.data() + 4, len));
      FUZZ_CHECK(got && got->first == lane && got->second == Bytes(piece.begin(), piece.end()));
    }
  }
  // The stream reader: frames in range come out whole and in order, then the stream's end.
  const std::string stream = in.rest();
  fuzz::Connection connection(stream);
  net::Socket socket(connection.take());
  FrameReader reader(socket);
  std::size_t consumed = 0;
  for (;;) {
    auto body = reader.next();
    if (!body) break;
    FUZZ_CHECK(!body->empty() && body->size() <= TRANSPORT_FRAME_MAX);
    FUZZ_CHECK(consumed + 4 + body->size() <= stream.size());
    FUZZ_CHECK(std::equal(body->begin(), body->end(), stream.begin() + static_cast<std::ptrdiff_t>(consumed + 4),
                          [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    consumed += 4 + body->size();
    (void)decrypt_frame_into(ours, *body, payload);
  }
  return 0;
}
