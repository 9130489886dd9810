/*
 * Implements the Noise XX handshake and the transport ciphers that follow it on OpenSSL 3's EVP
 * interfaces. Anonymous helpers wrap the primitives: seal and open for ChaCha20-Poly1305, hash,
 * hmac and hkdf2 for BLAKE2s, and dh for X25519. CipherState holds one key and a nonce counter
 * that advances only after a successful seal or open. SymmetricState keeps the chaining key ck_
 * and the transcript hash h_, and it replaces its CipherState on each mix_key. HandshakeState
 * drives the three XX messages by step_ and mixes DH results in an order both sides must repeat
 * exactly. Once step_ reaches 3, split() yields the two CipherStates that TransportState uses.
 */
#include "platform/noise/noise.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace tovik::noise {
namespace {

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later failure
// cannot report a stale code. With an empty queue only `what` is returned.
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + " (" + buf + ")";
}

// Deleters that let unique_ptr release each OpenSSL object with its own free function.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Fetched once: implicit fetching on every message would dominate small-message costs.
const EVP_CIPHER* chachapoly() {
  // The function-local static is initialised once. A null result is cached as well, and
  // parse_params, seal and open test for it.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_CIPHER_CTX* cipher_ctx() {
  // There is one context per thread, reused for every seal and open on that thread. Each call
  // re-initialises it with key and nonce, so no message state carries over.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// Example: n = 258 gives 00 00 00 00 02 01 00 00 00 00 00 00, which is four zero bytes followed by
// the counter least-significant byte first.
void format_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// The plaintext is `head` followed by `body`; OpenSSL's ChaCha20-Poly1305 streams across update
// calls, so the two parts need not be joined into one buffer first.
Result<std::size_t> seal(const Key& k, std::uint64_t n, ByteView ad, ByteView head, ByteView body, WritableBytes out) {
  const EVP_CIPHER* c = chachapoly();
  EVP_CIPHER_CTX* ctx = cipher_ctx();
  if (c == nullptr || ctx == nullptr) return err(openssl_error("chacha20-poly1305 unavailable"));
  std::uint8_t iv[12];
  format_nonce(n, iv);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, c, k.data(), iv, nullptr) != 1) return err(openssl_error("encrypt init failed"));
  // Associated data goes in with a null output pointer, so it is authenticated but not encrypted.
  // Empty ad skips the call.
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return err(openssl_error("encrypt failed"));
  std::size_t pos = 0;
  // Each update writes exactly part.size() bytes of this stream cipher. For example, a 5-byte head
  // and a 10-byte body leave pos at 15.
  for (ByteView part : {head, body}) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(ctx, out.data() + pos, &len, part.data(), static_cast<int>(part.size())) != 1)
      return err(openssl_error("encrypt failed"));
    pos += part.size();
  }
  // Final writes no bytes here but completes the Poly1305 computation, so the tag can be read
  // next.
  if (EVP_EncryptFinal_ex(ctx, out.data() + pos, &len) != 1) return err(openssl_error("encrypt failed"));
  // The 16-byte tag goes straight after the ciphertext: with pos 15 the result is 31.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + pos) != 1)
    return err(openssl_error("encrypt failed"));
  return pos + TAG_LEN;
}

// The plaintext goes to `head` first and the rest to `body`; the caller has checked that they hold it.
Result<std::size_t> open(const Key& k, std::uint64_t n, ByteView ad, ByteView ciphertext, WritableBytes head,
                         WritableBytes body) {
  const EVP_CIPHER* c = chachapoly();
  EVP_CIPHER_CTX* ctx = cipher_ctx();
  if (c == nullptr || ctx == nullptr) return err(openssl_error("chacha20-poly1305 unavailable"));
  // Callers have checked that ciphertext.size() >= TAG_LEN. For example, 40 bytes give a plain_len
  // of 24.
  const std::size_t plain_len = ciphertext.size() - TAG_LEN;
  std::uint8_t iv[12];
  format_nonce(n, iv);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, c, k.data(), iv, nullptr) != 1) return err(openssl_error("decrypt init failed"));
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return err("decrypt failed");
  // With an 8-byte head and a plain_len of 24, the first 8 bytes decrypt into head and the
  // remaining 16 into body.
  const std::size_t head_len = std::min(head.size(), plain_len);
  if (head_len > 0 && EVP_DecryptUpdate(ctx, head.data(), &len, ciphertext.data(), static_cast<int>(head_len)) != 1)
    return err("decrypt failed");
  if (plain_len > head_len && EVP_DecryptUpdate(ctx, body.data(), &len, ciphertext.data() + head_len,
                                                static_cast<int>(plain_len - head_len)) != 1)
    return err("decrypt failed");
  std::uint8_t tag[TAG_LEN];
  // The last 16 bytes are the tag, handed to OpenSSL before Final so that Final can compare it.
  std::memcpy(tag, ciphertext.data() + plain_len, TAG_LEN);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag) != 1) return err("decrypt failed");
  std::uint8_t final_block[1];
  // On a tag mismatch the queued OpenSSL error is dropped and a fixed text is returned. The bytes
  // already written to head and body are unauthenticated, and the caller must discard them.
  if (EVP_DecryptFinal_ex(ctx, final_block, &len) != 1) {
    ERR_clear_error();
    return err("decrypt failed: the message does not authenticate");
  }
  return plain_len;
}

// Computes BLAKE2s-256 over a followed by b, so hash(h, data) equals the hash of their
// concatenation.
Hash hash(ByteView a, ByteView b = {}) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex2(ctx, blake2s(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Hash hmac(ByteView key, ByteView data) {
  Hash out{};
  unsigned int len = 0;
  HMAC(blake2s(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// HKDF as the Noise protocol framework defines it, with two outputs.
std::pair<Hash, Hash> hkdf2(ByteView chaining_key, ByteView input_key_material) {
  // temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01); out2 = HMAC(temp, out1 || 0x02).
  Hash temp = hmac(chaining_key, input_key_material);
  std::uint8_t one = 1;
  Hash out1 = hmac(temp, ByteView(&one, 1));
  // The 33-byte buf holds out1 followed by the counter byte 2.
  std::uint8_t buf[HASH_LEN + 1];
  std::memcpy(buf, out1.data(), HASH_LEN);
  buf[HASH_LEN] = 2;
  Hash out2 = hmac(temp, ByteView(buf, sizeof buf));
  return {out1, out2};
}

PkeyPtr private_pkey(const Key& k) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
}

// Any failure, including a derived length other than 32, becomes one error.
Result<Key> dh(const Keypair& local, const Key& remote_public) {
  PkeyPtr priv = private_pkey(local.private_key);
  PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), remote_public.size()));
  if (!priv || !pub) return err(openssl_error("invalid x25519 key"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return err(openssl_error("x25519 agreement failed"));
  return out;
}

// Precondition: bytes holds at least 32 bytes. Only the first 32 are copied.
Key take_key(ByteView bytes) {
  Key k{};
  std::memcpy(k.data(), bytes.data(), k.size());
  return k;
}

}  // namespace

// Besides the exact name, this also confirms that the cipher and digest were fetched, so a
// provider lacking them is reported here rather than on first use.
Result<Params> parse_params(std::string_view name) {
  if (name != PROTOCOL_NAME) return err("unsupported protocol name `" + std::string(name) + "`");
  if (chachapoly() == nullptr || blake2s() == nullptr) return err(openssl_error("primitives unavailable"));
  return Params{};
}

Result<Keypair> keypair_from_private(const Key& private_key) {
  PkeyPtr k = private_pkey(private_key);
  if (!k) return err(openssl_error("invalid x25519 private key"));
  Keypair kp;
  kp.private_key = private_key;
  std::size_t len = kp.public_key.size();
  // The private key is stored exactly as given; only the public half comes from OpenSSL.
  if (EVP_PKEY_get_raw_public_key(k.get(), kp.public_key.data(), &len) != 1 || len != kp.public_key.size())
    return err(openssl_error("x25519 public key failed"));
  return kp;
}

Result<Keypair> generate_keypair() {
  Key priv{};
  // 32 random bytes become the private key directly.
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) return err(openssl_error("random source failed"));
  return keypair_from_private(priv);
}

// ---- CipherState ----

Result<std::size_t> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, WritableBytes out) {
  return encrypt_with_ad(ad, {}, plaintext, out);
}

Result<std::size_t> CipherState::encrypt_with_ad(ByteView ad, ByteView head, ByteView body, WritableBytes out) {
  const std::size_t plain_len = head.size() + body.size();
  // Until mix_key runs there is no key. Bytes are copied unchanged and no nonce is used. memmove
  // allows out to overlap the inputs.
  if (!key_) {
    if (out.size() < plain_len) return err("output buffer too small");
    if (!head.empty()) std::memmove(out.data(), head.data(), head.size());
    if (!body.empty()) std::memmove(out.data() + head.size(), body.data(), body.size());
    return plain_len;
  }
  // The limit includes the tag. A 65,519-byte plaintext gives exactly 65,535 and passes; one more
  // byte fails.
  if (plain_len + TAG_LEN > MAX_MESSAGE)
    return err("message of " + std::to_string(plain_len + TAG_LEN) + " bytes exceeds the limit of 65535");
  if (out.size() < plain_len + TAG_LEN) return err("output buffer too small");
  // The largest counter value is never used as a nonce.
  if (nonce_ == UINT64_MAX) return err("nonce exhausted");
  auto r = seal(*key_, nonce_, ad, head, body, out);
  // The nonce advances only on success.
  if (r) ++nonce_;
  return r;
}

Result<std::size_t> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, WritableBytes out) {
  return decrypt_with_ad(ad, ciphertext, {}, out);
}

Result<std::size_t> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, WritableBytes head,
                                                 WritableBytes body) {
  // Without a key, the input is split across head and then body, as open does, with no tag.
  if (!key_) {
    if (head.size() + body.size() < ciphertext.size()) return err("output buffer too small");
    const std::size_t head_len = std::min(head.size(), ciphertext.size());
    if (head_len > 0) std::memmove(head.data(), ciphertext.data(), head_len);
    if (ciphertext.size() > head_len) std::memmove(body.data(), ciphertext.data() + head_len, ciphertext.size() - head_len);
    return ciphertext.size();
  }
  // These checks let open compute plain_len without wrapping and write every plaintext byte into
  // head and body.
  if (ciphertext.size() > MAX_MESSAGE) return err("message exceeds the limit of 65535 bytes");
  if (ciphertext.size() < TAG_LEN) return err("message too short");
  if (head.size() + body.size() < ciphertext.size() - TAG_LEN) return err("output buffer too small");
  if (nonce_ == UINT64_MAX) return err("nonce exhausted");
  auto r = open(*key_, nonce_, ad, ciphertext, head, body);
  if (r) ++nonce_;
  return r;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // The name is treated as raw bytes. If it fits in 32 bytes it is copied and the rest of h_ stays
  // zero. PROTOCOL_NAME has 33 characters, so it takes the hash branch.
  ByteView name(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  if (name.size() <= HASH_LEN) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = hash(name);
  }
  std::memcpy(ck_.data(), h_.data(), HASH_LEN);
}

void SymmetricState::mix_hash(ByteView data) { h_ = hash(h_, data); }

// ck_ takes the first HKDF output. A new CipherState keyed by the second output replaces the old
// one and restarts the nonce at 0. This function always returns success.
Status SymmetricState::mix_key(ByteView input_key_material) {
  auto [ck, temp_k] = hkdf2(ck_, input_key_material);
  std::memcpy(ck_.data(), ck.data(), HASH_LEN);
  cipher_ = CipherState(take_key(temp_k));
  return {};
}

Result<std::size_t> SymmetricState::encrypt_and_hash(ByteView plaintext, WritableBytes out) {
  // h_ is the associated data, binding the ciphertext to the transcript. Only after success are
  // the output bytes mixed into h_.
  auto r = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (r) mix_hash(ByteView(out.data(), *r));
  return r;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(ByteView ciphertext, WritableBytes out) {
  // The associated data is h as it stood before this message. Afterwards the ciphertext, not the
  // plaintext, is mixed in, so both sides hash identical bytes.
  Hash h_before = h_;
  auto r = cipher_.decrypt_with_ad(h_before, ciphertext, out);
  if (r) mix_hash(ciphertext);
  return r;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  // Called with empty key material. k1 carries initiator-to-responder traffic and k2 the reverse,
  // as to_transport_mode assigns them.
  auto [k1, k2] = hkdf2(ck_, ByteView());
  return {CipherState(take_key(k1)), CipherState(take_key(k2))};
}

// ---- TransportState ----

Result<std::size_t> TransportState::write_message(ByteView payload, WritableBytes out) {
  // Transport messages use empty associated data. Each direction has its own nonce.
  return send_.encrypt_with_ad({}, payload, out);
}
Result<std::size_t> TransportState::read_message(ByteView message, WritableBytes out) {
  return recv_.decrypt_with_ad({}, message, out);
}
Result<std::size_t> TransportState::write_message(ByteView head, ByteView body, WritableBytes out) {
  return send_.encrypt_with_ad({}, head, body, out);
}
Result<std::size_t> TransportState::read_message(ByteView message, WritableBytes head, WritableBytes body) {
  return recv_.decrypt_with_ad({}, message, head, body);
}

// ---- HandshakeState ----

HandshakeState::HandshakeState(bool initiator, const Keypair& s, ByteView prologue)
    : initiator_(initiator), symmetric_(PROTOCOL_NAME), s_(s) {
  // Both sides must pass identical prologue bytes, or the first keyed decryption fails on its tag.
  symmetric_.mix_hash(prologue);
}

Result<HandshakeState> HandshakeState::initiator(const Params&, const Key& local_private, ByteView prologue) {
  // Params is not read; the static pair is derived from the private key.
  auto s = keypair_from_private(local_private);
  if (!s) return std::move(s).take_error();
  return HandshakeState(true, *s, prologue);
}

Result<HandshakeState> HandshakeState::responder(const Params&, const Key& local_private, ByteView prologue) {
  auto s = keypair_from_private(local_private);
  if (!s) return std::move(s).take_error();
  return HandshakeState(false, *s, prologue);
}

Result<Keypair> HandshakeState::ephemeral() {
  // A pinned key is re-derived on every call. Otherwise each call draws a fresh random pair.
  if (fixed_ephemeral_) return keypair_from_private(*fixed_ephemeral_);
  return generate_keypair();
}

namespace {
// Which side writes message `step` (0, 1, 2) of XX: the initiator writes 0 and 2.
bool initiator_writes(int step) { return step != 1; }
}  // namespace

Result<std::size_t> HandshakeState::write_message(ByteView payload, WritableBytes out) {
  if (is_finished()) return err("handshake already finished");
  if (initiator_writes(step_) != initiator_) return err("not this side's turn to write");
  // Lengths: e (32), s (32 + 16 once keyed), payload (+16 once keyed).
  std::size_t need = 0;
  // Example: at step 1 with a 10-byte payload, need is 32 + 32 + 16 + 10 + 16 = 106. At step 0 the
  // payload travels unencrypted because no key has been mixed yet.
  switch (step_) {
    case 0: need = DH_LEN + payload.size(); break;
    case 1: need = DH_LEN + DH_LEN + TAG_LEN + payload.size() + TAG_LEN; break;
    default: need = DH_LEN + TAG_LEN + payload.size() + TAG_LEN; break;
  }
  // Both checks run before anything is written or mixed, so a rejected call leaves the handshake
  // unchanged.
  if (need > MAX_MESSAGE) return err("message of " + std::to_string(need) + " bytes exceeds the limit of 65535");
  if (out.size() < need) return err("output buffer too small");

  std::size_t pos = 0;
  auto write_e = [&]() -> Status {
    auto e = ephemeral();
    if (!e) return std::move(e).take_error();
    e_ = *e;
    std::memcpy(out.data() + pos, e_->public_key.data(), DH_LEN);
    symmetric_.mix_hash(e_->public_key);
    pos += DH_LEN;
    return {};
  };
  // Each DH result goes through mix_key, which rekeys the cipher used by the next
  // encrypt_and_hash.
  auto mix_dh = [&](const Keypair& local, const std::optional<Key>& remote) -> Status {
    if (!remote) return err("missing remote key");
    auto shared = dh(local, *remote);
    if (!shared) return std::move(shared).take_error();
    return symmetric_.mix_key(*shared);
  };
  auto write_s = [&]() -> Status {
    auto n = symmetric_.encrypt_and_hash(s_.public_key, out.subspan(pos));
    if (!n) return std::move(n).take_error();
    pos += *n;
    return {};
  };

  Status st;
  if (step_ == 0) {
    st = write_e();
  } else if (step_ == 1) {  // responder: e, ee, s, es
    st = write_e();
    // ee, then s encrypted under the new key, then es using the responder's static key with the
    // initiator's ephemeral key.
    if (st) st = mix_dh(*e_, re_);
    if (st) st = write_s();
    if (st) st = mix_dh(s_, re_);
  } else {  // initiator: s, se
    st = write_s();
    // se uses the initiator's static key with the responder's ephemeral key.
    if (st) st = mix_dh(s_, re_);
  }
  // A failure returns without advancing step_, but hashes and keys mixed before it stay mixed.
  if (!st) return std::move(st).take_error();
  auto n = symmetric_.encrypt_and_hash(payload, out.subspan(pos));
  if (!n) return std::move(n).take_error();
  pos += *n;
  ++step_;
  return pos;
}

Result<std::size_t> HandshakeState::read_message(ByteView message, WritableBytes out) {
  if (is_finished()) return err("handshake already finished");
  if (initiator_writes(step_) == initiator_) return err("not this side's turn to read");
  if (message.size() > MAX_MESSAGE) return err("message exceeds the limit of 65535 bytes");
  std::size_t pos = 0;
  auto read_e = [&]() -> Status {
    // pos never exceeds message.size(), so this subtraction cannot wrap.
    if (message.size() - pos < DH_LEN) return err("message too short");
    re_ = take_key(message.subspan(pos, DH_LEN));
    symmetric_.mix_hash(*re_);
    pos += DH_LEN;
    return {};
  };
  auto read_s = [&]() -> Status {
    const std::size_t len = DH_LEN + TAG_LEN;  // always keyed by the time s travels in XX
    if (message.size() - pos < len) return err("message too short");
    Key rs{};
    // The 32-byte key decrypts into rs. A wrong prologue or a tampered message fails here on the
    // tag.
    auto n = symmetric_.decrypt_and_hash(message.subspan(pos, len), rs);
    if (!n) return std::move(n).take_error();
    rs_ = rs;
    pos += len;
    return {};
  };
  auto mix_dh = [&](const std::optional<Keypair>& local, const std::optional<Key>& remote) -> Status {
    if (!local || !remote) return err("missing key");
    auto shared = dh(*local, *remote);
    if (!shared) return std::move(shared).take_error();
    return symmetric_.mix_key(*shared);
  };

  Status st;
  if (step_ == 0) {  // responder reads e
    st = read_e();
  } else if (step_ == 1) {  // initiator reads e, ee, s, es
    st = read_e();
    // This mirrors the writer: ee, then s is decrypted under that key, then es pairs our ephemeral
    // key with the responder's static key.
    if (st) st = mix_dh(e_, re_);
    if (st) st = read_s();
    if (st) st = mix_dh(e_, rs_);
  } else {  // responder reads s, se
    st = read_s();
    if (st) st = mix_dh(e_, rs_);
  }
  if (!st) return std::move(st).take_error();
  ByteView rest = message.subspan(pos);
  // From step 1 onward the payload is encrypted and must carry at least a tag. At step 0 any
  // remainder, even an empty one, is plaintext.
  if (step_ > 0 && rest.size() < TAG_LEN) return err("message too short");
  auto n = symmetric_.decrypt_and_hash(rest, out);
  if (!n) return std::move(n).take_error();
  ++step_;
  return *n;
}

Result<TransportState> HandshakeState::to_transport_mode() const {
  if (!is_finished()) return err("handshake not finished");
  auto [c1, c2] = symmetric_.split();
  // The initiator sends with c1 and receives with c2, and the responder does the reverse, so each
  // side's sending cipher matches the other's receiving one.
  if (initiator_) return TransportState(c1, c2);
  return TransportState(c2, c1);
}

}  // namespace tovik::noise
