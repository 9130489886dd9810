// The Noise layer against transcripts that python3-dissononce produced with fixed keys
// (tests/fixtures/noise/make_transcripts.py), byte for byte, in both roles.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/noise/noise.hpp"

using namespace tovik;
using namespace tovik::noise;

namespace {

// Checks the Noise handshake and transport layer. A golden test replays recorded XX transcripts
// from a JSON fixture, playing each side in turn. It compares every written message, the handshake
// hash, the learned remote static key and each transport frame as lowercase hex. `make` builds one
// side with fixed static and ephemeral keys so its output is deterministic. `live_pair` runs a
// full three-message handshake between fresh keypairs to get two connected transport states for
// the limit and split tests. The remaining tests cover tampering, unsupported protocol names, and
// out-of-turn or short messages.
Bytes unhex(const std::string& s) {
  Bytes out;
  // Reads two hex digits per byte. A trailing odd digit is dropped by the `i + 1 < size` bound, so
  // "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
Key key_of(const std::string& s) {
  Bytes b = unhex(s);
  // The key starts zeroed, so bytes the hex string does not supply stay zero.
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
// Gives two lowercase digits per byte, high nibble first, to match the fixture strings that
// EXPECT_EQ compares against; 0x5a gives "5a".
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) { s += d[c >> 4]; s += d[c & 15]; }
  return s;
}

nlohmann::json transcripts() {
  // TOVIK_SOURCE_DIR is joined to the path by string-literal concatenation, so the fixture is read
  // from the source tree whatever the working directory.
  std::ifstream in(TOVIK_SOURCE_DIR "/tests/fixtures/noise/xx_transcripts.json");
  return nlohmann::json::parse(in);
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function
// that returns a value.
HandshakeState make(const nlohmann::json& t, bool initiator) {
  Bytes prologue = unhex(t["prologue"]);
  auto params = parse_params(PROTOCOL_NAME);
  EXPECT_TRUE(params.ok());
  auto hs = initiator ? HandshakeState::initiator(*params, key_of(t["initiator_static"]), prologue)
                      : HandshakeState::responder(*params, key_of(t["responder_static"]), prologue);
  EXPECT_TRUE(hs.ok()) << hs.error();
  // Replacing the random ephemeral with the recorded one is what lets this side's writes reproduce
  // the transcript byte for byte.
  hs->set_fixed_ephemeral(key_of(t[initiator ? "initiator_ephemeral" : "responder_ephemeral"]));
  // Moves the state out of its result wrapper. A construction failure has already been recorded by
  // the EXPECT above.
  return std::move(hs).value();
}

}  // namespace

// One side of each transcript is ours and plays against the recorded messages of the other side:
// every message we write must equal the recorded one, every recorded one must read.
TEST(NoiseGolden, BothRolesMatchDissononceByteForByte) {
  for (const auto& t : transcripts()) {
    // Each transcript is replayed twice, once in each role, against the same recorded messages.
    for (bool we_initiate : {true, false}) {
      SCOPED_TRACE(std::string(t["name"]) + (we_initiate ? " as initiator" : " as responder"));
      HandshakeState hs = make(t, we_initiate);
      std::uint8_t buf[1024];
      for (std::size_t i = 0; i < t["handshake"].size(); ++i) {
        const auto& m = t["handshake"][i];
        // XX starts with the initiator, so even-indexed messages are the initiator's. As
        // responder, i = 1 gives (false) == false, so that message is ours.
        const bool ours = (i % 2 == 0) == we_initiate;
        if (ours) {
          // Returns the number of bytes written into buf, which the hex comparison then covers
          // exactly.
          auto n = hs.write_message(unhex(m["payload"]), buf);
          ASSERT_TRUE(n.ok()) << n.error();
          EXPECT_EQ(hex(ByteView(buf, *n)), m["message"].get<std::string>()) << "message " << i;
        } else {
          // On success this returns the decrypted payload length.
          auto n = hs.read_message(unhex(m["message"]), buf);
          ASSERT_TRUE(n.ok()) << n.error();
          EXPECT_EQ(hex(ByteView(buf, *n)), m["payload"].get<std::string>());
        }
      }
      // Once every recorded message has been played, both roles must report a finished handshake.
      ASSERT_TRUE(hs.is_finished());
      EXPECT_EQ(hex(hs.handshake_hash()), t["handshake_hash"].get<std::string>());
      // Derives the peer's public key from its recorded private key, to check the remote static
      // that the handshake learned.
      auto peer = keypair_from_private(key_of(t[we_initiate ? "responder_static" : "initiator_static"]));
      ASSERT_TRUE(hs.remote_static().has_value());
      EXPECT_EQ(*hs.remote_static(), peer->public_key);

      auto tr = hs.to_transport_mode();
      ASSERT_TRUE(tr.ok());
      // 70000 bytes is above the 65,535-byte message limit, so any frame fits, both written and
      // decrypted.
      std::vector<std::uint8_t> out(70000);
      for (const auto& f : t["transport"]) {
        // Frames marked "i2r" are written by the initiator. Each frame is written by us or read
        // from the peer, depending on our role.
        const bool ours = (f["direction"] == "i2r") == we_initiate;
        if (ours) {
          auto n = tr->write_message(unhex(f["plaintext"]), out);
          ASSERT_TRUE(n.ok()) << n.error();
          EXPECT_EQ(hex(ByteView(out.data(), *n)), f["message"].get<std::string>());
        } else {
          auto n = tr->read_message(unhex(f["message"]), out);
          ASSERT_TRUE(n.ok()) << n.error();
          EXPECT_EQ(hex(ByteView(out.data(), *n)), f["plaintext"].get<std::string>());
        }
      }
    }
  }
}

TEST(NoiseGolden, TamperedHandshakeMessageFailsToRead) {
  auto t = transcripts()[0];
  HandshakeState ini = make(t, true);
  std::uint8_t buf[1024];
  // Writing message one puts the initiator in turn to read message two.
  ASSERT_TRUE(ini.write_message({}, buf).ok());
  Bytes m2 = unhex(t["handshake"][1]["message"]);
  m2[40] ^= 1;  // inside the encrypted static key
  auto r = ini.read_message(m2, buf);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("decrypt failed"), std::string::npos);
}

namespace {
// Runs a complete three-message XX handshake in memory and returns the (initiator, responder)
// transport states.
std::pair<TransportState, TransportState> live_pair() {
  auto params = parse_params(PROTOCOL_NAME);
  auto a = generate_keypair(), b = generate_keypair();
  // Both sides pass the same bytes as prologue, here the initiator's public key. The prologue is
  // mixed into the handshake hash, so the two sides must agree on it.
  auto ini = HandshakeState::initiator(*params, a->private_key, a->public_key);
  auto res = HandshakeState::responder(*params, b->private_key, a->public_key);
  std::uint8_t m[1024], p[1024];
  // Even steps are written by the initiator and odd steps by the responder, giving initiator,
  // responder, initiator.
  for (int i = 0; i < 3; ++i) {
    HandshakeState& w = (i % 2 == 0) ? *ini : *res;
    HandshakeState& r = (i % 2 == 0) ? *res : *ini;
    auto n = w.write_message({}, m);
    EXPECT_TRUE(n.ok());
    EXPECT_TRUE(r.read_message(ByteView(m, *n), p).ok());
  }
  // Equal handshake hashes show that both sides ended in the same state.
  EXPECT_EQ(ini->handshake_hash(), res->handshake_hash());
  return {std::move(ini->to_transport_mode()).value(), std::move(res->to_transport_mode()).value()};
}
}  // namespace

// The message limit: 65,535 bytes with the tag. A refused encryption leaves the nonce alone, so the
// next message still decrypts on the other side.
TEST(NoiseTransport, MessageLimitLeavesTheNonceAlone) {
  auto [a, b] = live_pair();
  // 65520 bytes plus the 16-byte tag is 65536, one over the limit. 65519 plus 16 is exactly 65535.
  std::vector<std::uint8_t> plain(65520, 0x5a), out(70000), back(70000);
  auto too_big = a.write_message(plain, out);
  ASSERT_FALSE(too_big.ok());
  // The refused write used no nonce, so the next message is still sent under nonce 0.
  EXPECT_EQ(a.sending_nonce(), 0u);
  auto n = a.write_message(ByteView(plain.data(), 65519), out);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 65535u);
  auto m = b.read_message(ByteView(out.data(), *n), back);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 65519u);
  std::uint8_t small[3] = {1, 2, 3};
  // Sent under nonce 1. b can only open it if the refused write above left the two sides in step.
  n = a.write_message(small, out);
  m = b.read_message(ByteView(out.data(), *n), back);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(back[2], 3);
  // An oversized message on receipt and a forged one both fail without moving the receiving nonce.
  EXPECT_FALSE(b.read_message(std::vector<std::uint8_t>(65536), back).ok());
  n = a.write_message(small, out);
  // Flips a ciphertext bit of the message sent under nonce 2, so tag verification fails.
  out[0] ^= 0x80;
  EXPECT_FALSE(b.read_message(ByteView(out.data(), *n), back).ok());
  // b has read two messages successfully. Neither the oversized frame nor the forged one advanced
  // its nonce.
  EXPECT_EQ(b.receiving_nonce(), 2u);
}

// The two-part forms put the same bytes on the wire as the joined forms: a message sealed in parts
// opens whole, and a whole message opens into parts, whatever the split (empty parts included).
TEST(NoiseTransport, SplitPlaintextMatchesTheJoinedForm) {
  auto [a, b] = live_pair();
  std::vector<std::uint8_t> plain(3000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  // The wire buffer holds the plaintext plus the 16-byte tag.
  std::vector<std::uint8_t> wire(plain.size() + 16), back(plain.size());
  // The splits include empty head and empty body, and 63, 64 and 65 straddle ChaCha20's 64-byte
  // block size.
  for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 2999u, 3000u}) {
    const ByteView head(plain.data(), split), body(plain.data() + split, plain.size() - split);
    auto n = a.write_message(head, body, wire);
    ASSERT_TRUE(n.ok()) << n.error();
    // Zeroing the buffer keeps data left from the previous split from hiding a short or misplaced
    // write.
    std::fill(back.begin(), back.end(), 0);
    auto m = b.read_message(ByteView(wire.data(), *n), back);
    ASSERT_TRUE(m.ok()) << split << ": " << m.error();
    EXPECT_EQ(back, plain) << split;

    // Each iteration sends two messages, and b reads both, so the two nonces stay in step.
    n = a.write_message(plain, wire);
    std::vector<std::uint8_t> first(split), rest(plain.size() - split);
    // The buffers are sized to the split, and the total decrypted length must still equal the full
    // plaintext.
    m = b.read_message(ByteView(wire.data(), *n), first, rest);
    ASSERT_TRUE(m.ok()) << split << ": " << m.error();
    EXPECT_EQ(*m, plain.size());
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, plain) << split;
  }
  // A head longer than the plaintext takes it all; the limit and a forged tag behave as joined.
  std::uint8_t lane = 9, head[4] = {};
  // A 1-byte head with an empty body.
  auto n = a.write_message(ByteView(&lane, 1), {}, wire);
  // A 4-byte head buffer takes the whole 1-byte plaintext, and the empty body receives nothing.
  auto m = b.read_message(ByteView(wire.data(), *n), head, {});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 1u);
  EXPECT_EQ(head[0], 9);
  // 1 + 65519 = 65520 plaintext bytes, plus the tag, is 65536. The output buffer is large enough,
  // so only the limit can refuse it.
  std::vector<std::uint8_t> big(65519), out(65536);
  EXPECT_FALSE(a.write_message(ByteView(&lane, 1), big, out).ok());
  // Taken after the refused write. This is the nonce the next message will use.
  const auto sent = a.sending_nonce();
  n = a.write_message(ByteView(&lane, 1), ByteView(plain.data(), 10), wire);
  // Byte 5 lies inside the 11-byte ciphertext, so the tag check fails.
  wire[5] ^= 1;
  EXPECT_FALSE(b.read_message(ByteView(wire.data(), *n), head, back).ok());
  // b has read every earlier message, so matching a's pre-forgery nonce shows the forged read did
  // not advance b.
  EXPECT_EQ(b.receiving_nonce(), sent);
}

TEST(NoiseParams, OnlyTheOneProtocol) {
  // Only this exact protocol name parses. A different cipher, a different pattern and the empty
  // string are all refused.
  EXPECT_TRUE(parse_params("Noise_XX_25519_ChaChaPoly_BLAKE2s").ok());
  for (const char* bad : {"Noise_XX_25519_AESGCM_SHA256", "Noise_IK_25519_ChaChaPoly_BLAKE2s", ""})
    EXPECT_FALSE(parse_params(bad).ok()) << bad;
}

TEST(NoiseHandshake, OutOfTurnAndShortMessagesAreErrors) {
  auto params = parse_params(PROTOCOL_NAME);
  auto a = generate_keypair();
  // Both sides use the same key and an empty prologue. These cases never get past turn order or
  // message length.
  auto ini = HandshakeState::initiator(*params, a->private_key, {});
  auto res = HandshakeState::responder(*params, a->private_key, {});
  std::uint8_t buf[1024];
  // The initiator must write first. A full 32-byte message is used so that only turn order can
  // cause the refusal.
  EXPECT_FALSE(ini->read_message(ByteView(buf, 32), buf).ok());
  // The responder cannot write before it has read message one.
  EXPECT_FALSE(res->write_message({}, buf).ok());
  // 31 bytes is shorter than the 32-byte ephemeral public key that message one must carry.
  EXPECT_FALSE(res->read_message(ByteView(buf, 31), buf).ok());
  EXPECT_FALSE(ini->write_message({}, WritableBytes(buf, 10)).ok());  // buffer too small
  // A handshake that has not finished cannot switch to transport mode.
  EXPECT_FALSE(ini->to_transport_mode().ok());
}
