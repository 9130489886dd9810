#pragma once
// Our own Noise protocol layer for "Noise_XX_25519_ChaChaPoly_BLAKE2s" on OpenSSL 3: X25519,
// ChaCha20-Poly1305 (16-byte tag, nonce = 4 zero bytes and the 64-bit counter little-endian) and
// BLAKE2s-256 with HMAC-based HKDF. Only the XX pattern is spoken; there is no rekey.
//
// Every operation answers a Result; the texts are short lower-case phrases that callers put after
// their own prefix ("hs2: decrypt failed"). A failed encryption or decryption never moves a nonce,
// so a session stays usable after an oversized send.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t MAX_MESSAGE = 65535;  // the standard's limit on any one message
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t DH_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, HASH_LEN>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using WritableBytes = std::span<std::uint8_t>;

// The parsed protocol name; only PROTOCOL_NAME is supported.
struct Params {};
Result<Params> parse_params(std::string_view name);

struct Keypair {
  Key private_key{};
  Key public_key{};
};
// A fresh key pair from the operating system's random source.
Result<Keypair> generate_keypair();
// The key pair belonging to a given private key (clamping is X25519's own).
Result<Keypair> keypair_from_private(const Key& private_key);

// One direction's cipher: key and nonce counter.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& k) : key_(k) {}
  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return nonce_; }

  // Writes ciphertext and tag to `out` (which must hold plaintext + 16 bytes when keyed) and
  // answers the length written. Without a key the plaintext is copied unchanged.
  Result<std::size_t> encrypt_with_ad(ByteView ad, ByteView plaintext, WritableBytes out);
  // Writes the plaintext to `out` (at least ciphertext − 16 bytes) and answers its length.
  Result<std::size_t> decrypt_with_ad(ByteView ad, ByteView ciphertext, WritableBytes out);
  // The same with the plaintext in two parts: `head` then `body`, in place of one joined buffer.
  Result<std::size_t> encrypt_with_ad(ByteView ad, ByteView head, ByteView body, WritableBytes out);
  // The plaintext's first head.size() bytes (fewer if it is shorter) go to `head`, the rest to `body`.
  Result<std::size_t> decrypt_with_ad(ByteView ad, ByteView ciphertext, WritableBytes head, WritableBytes body);

 private:
  std::optional<Key> key_;
  std::uint64_t nonce_ = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  void mix_hash(ByteView data);
  Status mix_key(ByteView input_key_material);
  Result<std::size_t> encrypt_and_hash(ByteView plaintext, WritableBytes out);
  Result<std::size_t> decrypt_and_hash(ByteView ciphertext, WritableBytes out);
  std::pair<CipherState, CipherState> split() const;
  const Hash& handshake_hash() const { return h_; }

 private:
  Key ck_{};
  Hash h_{};
  CipherState cipher_;
};

// Both directions after the handshake.
class TransportState {
 public:
  TransportState(CipherState send, CipherState recv) : send_(send), recv_(recv) {}
  // Encrypts one message (payload + 16 ≤ 65,535) into `out`; answers the message length.
  Result<std::size_t> write_message(ByteView payload, WritableBytes out);
  // Decrypts one message into `out`; answers the payload length.
  Result<std::size_t> read_message(ByteView message, WritableBytes out);
  // The same with the plaintext split in two, so that a small header and a large payload need not be
  // joined or separated by copying: the plaintext is `head` followed by `body`.
  Result<std::size_t> write_message(ByteView head, ByteView body, WritableBytes out);
  Result<std::size_t> read_message(ByteView message, WritableBytes head, WritableBytes body);
  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return recv_.nonce(); }

 private:
  CipherState send_;
  CipherState recv_;
};

// The XX handshake: → e; ← e, ee, s, es; → s, se.
class HandshakeState {
 public:
  static Result<HandshakeState> initiator(const Params& params, const Key& local_private, ByteView prologue);
  static Result<HandshakeState> responder(const Params& params, const Key& local_private, ByteView prologue);

  // Tests pin the ephemeral key so that transcripts are reproducible; never used otherwise.
  void set_fixed_ephemeral(const Key& private_key) { fixed_ephemeral_ = private_key; }

  bool is_initiator() const { return initiator_; }
  bool is_finished() const { return step_ >= 3; }
  // Writes the next handshake message carrying `payload` into `out`; answers its length.
  Result<std::size_t> write_message(ByteView payload, WritableBytes out);
  // Reads the next handshake message; writes its payload to `out` and answers the payload length.
  Result<std::size_t> read_message(ByteView message, WritableBytes out);

  Hash handshake_hash() const { return symmetric_.handshake_hash(); }
  std::optional<Key> remote_static() const { return rs_; }
  // Only once finished: the two cipher states in this side's send/receive order.
  Result<TransportState> to_transport_mode() const;

 private:
  HandshakeState(bool initiator, const Keypair& s, ByteView prologue);
  Result<Keypair> ephemeral();

  bool initiator_;
  int step_ = 0;  // messages processed so far
  SymmetricState symmetric_;
  Keypair s_;
  std::optional<Keypair> e_;
  std::optional<Key> rs_;
  std::optional<Key> re_;
  std::optional<Key> fixed_ephemeral_;
};

}  // namespace tovik::noise
