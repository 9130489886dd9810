// Transport throughput over loopback against OpenSSL's raw ChaCha20-Poly1305 in the same run, and
// handshakes per second. The payload is the largest one a transport message can carry (65,518
// bytes: the Noise limit of 65,535 less the lane byte and the tag).
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "native_transport/sessions.hpp"

using namespace tovik;
using namespace tovik::native_transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t PAYLOAD = 65518;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Raw AEAD speed: one encryption per buffer with a fresh nonce, as the transport does.
double raw_chacha_mb_s(std::size_t total) {
  unsigned char key[32] = {1}, nonce[12] = {0}, tag[16];
  std::vector<unsigned char> in(PAYLOAD + 1, 7), out(PAYLOAD + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto start = Clock::now();
  std::size_t done = 0;
  for (std::uint64_t n = 0; done < total; ++n, done += in.size()) {
    std::memcpy(nonce + 4, &n, 8);
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  return done / 1e6 / seconds_since(start);
}

std::pair<NativeSession, NativeSession> session_pair() {
  auto lo = net::IpAddr::v4(127, 0, 0, 1);
  auto l = net::Listener::bind(lo, 0);
  auto port = *l->local_port();
  auto responder = std::async(std::launch::async, [&] { return accept(std::move(l->accept().value())); });
  auto ini = connect_initiator(lo, port);
  auto res = responder.get();
  if (!ini || !res) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  return {std::move(*ini), std::move(*res)};
}

// Sender seals and writes frames; the receiving session's reader decrypts and queues them; the
// collector drains with native_recv, as the page would.
double transport_mb_s(std::size_t total) {
  auto [sender, receiver] = session_pair();
  auto id = register_session(std::move(receiver), true).value();
  const std::size_t frames = total / PAYLOAD;
  std::vector<std::uint8_t> payload(PAYLOAD, 7);
  const auto start = Clock::now();
  std::thread writer([&] {
    Bytes frame;  // as native_send keeps its buffer
    for (std::size_t i = 0; i < frames; ++i) {
      if (!seal_frame_into(sender.transport, Lane::Beam, payload, frame) || !sender.stream.write_all(frame)) std::exit(1);
    }
  });
  std::size_t got = 0;
  while (got < frames) {
    auto r = native_recv(id);
    if (!r) std::exit(1);
    if (r->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the page polls too
    got += r->size();
  }
  const double mb_s = frames * PAYLOAD / 1e6 / seconds_since(start);
  writer.join();

  native_close(id);
  return mb_s;
}

// The ceiling set by the socket alone: the same frame sizes over loopback TCP, no encryption, read
// into a fresh buffer per frame as the reader does.
double plain_tcp_mb_s(std::size_t total) {
  auto [a, b] = session_pair();
  const std::size_t frames = total / PAYLOAD;
  std::vector<std::uint8_t> frame(4 + 1 + PAYLOAD + 16, 7);
  const std::uint32_t len = static_cast<std::uint32_t>(frame.size() - 4);
  frame[0] = std::uint8_t(len >> 24), frame[1] = std::uint8_t(len >> 16), frame[2] = std::uint8_t(len >> 8),
  frame[3] = std::uint8_t(len);
  const auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t i = 0; i < frames; ++i)
      if (!a.stream.write_all(frame)) std::exit(1);
  });
  for (std::size_t i = 0; i < frames; ++i)
    if (!read_raw_frame(b.stream)) std::exit(1);
  const double mb_s = frames * PAYLOAD / 1e6 / seconds_since(start);
  writer.join();
  return mb_s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int handshakes = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::size_t total = megabytes * 1000 * 1000;

  const double raw = raw_chacha_mb_s(total);
  const double transport = transport_mb_s(total);
  const double tcp = plain_tcp_mb_s(total);
  std::printf("raw ChaCha20-Poly1305 (OpenSSL): %8.1f MB/s\n", raw);
  std::printf("transport over loopback:         %8.1f MB/s  ratio %.2f (goal >= 0.70)\n", transport, transport / raw);
  std::printf("plain frames over loopback TCP:  %8.1f MB/s  ratio %.2f (the socket's own ceiling)\n", tcp, tcp / raw);

  const auto start = Clock::now();
  for (int i = 0; i < handshakes; ++i) session_pair();
  std::printf("handshakes over loopback:        %8.1f per second\n", handshakes / seconds_since(start));
  return 0;
}
