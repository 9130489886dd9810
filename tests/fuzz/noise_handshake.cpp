// The Noise XX handshake against a peer that sends what it likes. The first byte chooses the side
// and the layer:
//   0: our responder reads message 1 and 3 from the input (after writing message 2);
//   1: our initiator reads message 2 from the input (after writing message 1);
//   2: both sides are ours, the input chooses the payloads each message carries;
//   3: the transport listener's side of a whole connection (commitment and frames) from the input;
//   4: the connecting side's handshake against a listener that sends the input.
#include <cstring>
#include <thread>

#include "fuzz/support.hpp"
#include "native_transport/frames.hpp"
#include "platform/noise/noise.hpp"

using namespace tovik;
using namespace tovik::noise;

namespace {

Key key_of(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

const Params kParams = *parse_params(PROTOCOL_NAME);
const Keypair kInitiator = *keypair_from_private(key_of(1));
const Keypair kResponder = *keypair_from_private(key_of(2));

ByteView bytes(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

void responder_reads(fuzz::Reader& in) {
  auto hs = HandshakeState::responder(kParams, kResponder.private_key, kInitiator.public_key);
  FUZZ_CHECK(hs);
  hs->set_fixed_ephemeral(key_of(3));
  std::vector<std::uint8_t> out(MAX_MESSAGE);
  auto n = hs->read_message(bytes(in.piece()), out);
  if (!n) return;
  // A key the peer sent may leave no agreement (a low-order point): our answer then fails.
  if (!hs->write_message(bytes(in.piece(200)), out)) return;
  n = hs->read_message(bytes(in.piece()), out);
  if (!n) return;
  FUZZ_CHECK(hs->is_finished() && hs->remote_static());
  FUZZ_CHECK(hs->to_transport_mode());
}

void initiator_reads(fuzz::Reader& in) {
  auto hs = HandshakeState::initiator(kParams, kInitiator.private_key, kInitiator.public_key);
  FUZZ_CHECK(hs);
  hs->set_fixed_ephemeral(key_of(4));
  std::vector<std::uint8_t> out(MAX_MESSAGE);
  FUZZ_CHECK(hs->write_message({}, out));
  auto n = hs->read_message(bytes(in.piece()), out);
  if (!n) return;
  FUZZ_CHECK(n && *n <= MAX_MESSAGE);
  FUZZ_CHECK(hs->write_message({}, out));
  FUZZ_CHECK(hs->to_transport_mode());
}

// Both sides honest: every payload that fits arrives unchanged, and one that does not is refused
// before anything moves.
void honest_pair(fuzz::Reader& in) {
  auto a = HandshakeState::initiator(kParams, kInitiator.private_key, kInitiator.public_key);
  auto b = HandshakeState::responder(kParams, kResponder.private_key, kInitiator.public_key);
  FUZZ_CHECK(a && b);
  a->set_fixed_ephemeral(key_of(5));
  b->set_fixed_ephemeral(key_of(6));
  std::vector<std::uint8_t> wire(MAX_MESSAGE), got(MAX_MESSAGE);
  HandshakeState* sides[2] = {&*a, &*b};
  for (int step = 0; step < 3; ++step) {
    HandshakeState& writer = *sides[step % 2];
    HandshakeState& reader = *sides[(step + 1) % 2];
    // A payload of any length up to the message limit; its bytes repeat the piece.
    const std::string seed = in.piece(64);
    const std::size_t length = in.u16();
    std::string payload(length, '\0');
    for (std::size_t i = 0; i < length && !seed.empty(); ++i) payload[i] = seed[i % seed.size()];
    // e; e, s and two tags; s and two tags.
    static constexpr std::size_t kOverhead[3] = {DH_LEN, 2 * DH_LEN + 2 * TAG_LEN, DH_LEN + 2 * TAG_LEN};
    auto n = writer.write_message(bytes(payload), wire);
    FUZZ_CHECK(n.ok() == (payload.size() + kOverhead[step] <= MAX_MESSAGE));
    if (!n) {
      n = writer.write_message({}, wire);
      FUZZ_CHECK(n);
      payload.clear();
    }
    FUZZ_CHECK(*n == payload.size() + kOverhead[step]);
    auto m = reader.read_message(ByteView(wire.data(), *n), got);
    FUZZ_CHECK(m && *m == payload.size() && std::memcmp(got.data(), payload.data(), payload.size()) == 0);
  }
  auto ta = a->to_transport_mode();
  auto tb = b->to_transport_mode();
  FUZZ_CHECK(ta && tb && a->handshake_hash() == b->handshake_hash());
  FUZZ_CHECK(a->remote_static() == kResponder.public_key && b->remote_static() == kInitiator.public_key);
}

void listener_side(const std::string& stream) {
  fuzz::Connection connection(stream);
  auto session = native_transport::accept(net::Socket(connection.take()));
  FUZZ_CHECK(!session);  // the input cannot know the keys of a handshake it never saw
}

void connecting_side(const std::string& stream) {
  static const net::Listener& listener = *new net::Listener(net::Listener::bind(net::IpAddr::v4(127, 0, 0, 1), 0).value());
  static const std::uint16_t port = *listener.local_port();
  std::thread peer([&] {
    auto conn = listener.accept();
    if (!conn) return;
    (void)conn->write_all(ByteView(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
    ::shutdown(conn->fd(), SHUT_WR);
    std::uint8_t sink[4096];
    while (::recv(conn->fd(), sink, sizeof sink, 0) > 0) {
    }
  });
  {
    auto session = native_transport::connect_initiator(net::IpAddr::v4(127, 0, 0, 1), port);
    FUZZ_CHECK(!session);
  }
  peer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  switch (in.byte() % 5) {
    case 0: responder_reads(in); break;
    case 1: initiator_reads(in); break;
    case 2: honest_pair(in); break;
    case 3: listener_side(in.rest()); break;
    default: connecting_side(in.rest()); break;
  }
  return 0;
}
