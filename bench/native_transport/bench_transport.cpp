// Transport throughput over loopback against a bare encrypted pipe doing the same work in the same
// run, and handshakes per second. The payload is the largest one a transport message can carry
// (65,518 bytes: the Noise limit of 65,535 less the lane byte and the tag), each frame stamped with
// its number.
//  - transport: a registered session; a thread seals and writes frames as `native_send` does, the
//    session's reader reads and opens them, and the page's side drains them with `native_recv`;
//  - reference: the same frames (length, lane byte, payload, tag) sealed with OpenSSL's
//    ChaCha20-Poly1305 under the Noise nonce layout, written by one thread over loopback TCP, read
//    into one kept buffer, opened from it and checked by another: no queue, no polling, no pool.
// Both sides compare every received payload with the one sent, byte for byte. On a shared machine
// one measurement says little, so each round measures both back to back and takes its own ratio;
// the medians over the rounds are what count.
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "native_transport/sessions.hpp"
#include "timing.hpp"

using namespace tovik;
using namespace tovik::native_transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t PAYLOAD = 65518;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of all the process's threads: unlike throughput, it hardly depends on how busy the
// machine is, so it shows each side's own costs even when the ratios are drowned in noise.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Throughput {
  double mb_s;
  double cpu_us_per_frame;  // all threads: sealing, writing, reading, opening, checking (and queueing)
};

// The payload of frame `i`: a fixed pattern with the frame number in its first eight bytes.
void stamp(std::vector<std::uint8_t>& payload, std::uint64_t i) { std::memcpy(payload.data(), &i, sizeof i); }

[[noreturn]] void fail(const char* what, std::uint64_t frame) {
  std::fprintf(stderr, "%s (frame %llu)\n", what, static_cast<unsigned long long>(frame));
  std::exit(1);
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
// collector drains with native_recv, as the page would, and checks each payload.
Throughput transport_mb_s(std::size_t total) {
  auto [sender, receiver] = session_pair();
  auto id = register_session(std::move(receiver), true).value();
  const std::size_t frames = total / PAYLOAD;
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  std::thread writer([&, &sender = sender] {
    std::vector<std::uint8_t> payload(PAYLOAD, 7);
    Bytes frame;  // as native_send keeps its buffer
    for (std::size_t i = 0; i < frames; ++i) {
      stamp(payload, i);
      if (!seal_frame_into(sender.transport, Lane::Beam, payload, frame) || !sender.stream.write_all(frame)) {
        fail("transport: sealing or writing failed", i);
      }
    }
  });
  std::vector<std::uint8_t> expected(PAYLOAD, 7);
  std::size_t got = 0;
  while (got < frames) {
    auto r = native_recv(id);
    if (!r) fail("transport: native_recv failed", got);
    if (r->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the page polls too
    for (const auto& f : *r) {
      stamp(expected, got);
      if (f.lane != Lane::Beam || f.data.bytes() != expected) fail("transport: a payload arrived changed", got);
      ++got;
    }
  }
  const double mb_s = frames * PAYLOAD / 1e6 / seconds_since(start);
  writer.join();
  const double cpu_us = (process_cpu_seconds() - cpu_start) / frames * 1e6;

  native_close(id);
  return {mb_s, cpu_us};
}

// The reference: the same frames sealed and opened with OpenSSL directly over loopback TCP.
Throughput bare_pipe_mb_s(std::size_t total) {
  auto [a, b] = session_pair();  // two connected loopback sockets; the sessions' ciphers are not used
  const std::size_t frames = total / PAYLOAD;
  const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  std::thread writer([&, &a = a] {
    std::vector<std::uint8_t> payload(PAYLOAD, 7);
    std::vector<std::uint8_t> frame(4 + 1 + PAYLOAD + 16);
    const std::uint32_t len = static_cast<std::uint32_t>(frame.size() - 4);
    frame[0] = std::uint8_t(len >> 24), frame[1] = std::uint8_t(len >> 16), frame[2] = std::uint8_t(len >> 8),
    frame[3] = std::uint8_t(len);
    const std::uint8_t lane = static_cast<std::uint8_t>(Lane::Beam);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
    unsigned char nonce[12] = {0};
    for (std::uint64_t n = 0; n < frames; ++n) {
      stamp(payload, n);
      std::memcpy(nonce + 4, &n, 8);
      int l1 = 0, l2 = 0, l3 = 0;
      if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
          EVP_EncryptUpdate(ctx, frame.data() + 4, &l1, &lane, 1) != 1 ||
          EVP_EncryptUpdate(ctx, frame.data() + 4 + l1, &l2, payload.data(), static_cast<int>(PAYLOAD)) != 1 ||
          EVP_EncryptFinal_ex(ctx, frame.data() + 4 + l1 + l2, &l3) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, frame.data() + 4 + 1 + PAYLOAD) != 1 ||
          !a.stream.write_all(frame)) {
        fail("reference: sealing or writing failed", n);
      }
    }
    EVP_CIPHER_CTX_free(ctx);
  });
  // Reads take whatever has arrived into one kept buffer; every whole frame in it is opened from
  // there, and a partial one moved to the front for the next read.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  constexpr std::size_t kFrame = 4 + 1 + PAYLOAD + 16;
  std::vector<std::uint8_t> buf(256 * 1024), plain(1 + PAYLOAD), expected(PAYLOAD, 7);
  std::size_t have = 0;
  unsigned char nonce[12] = {0};
  for (std::uint64_t n = 0; n < frames;) {
    const ssize_t got = ::recv(b.stream.fd(), buf.data() + have, buf.size() - have, 0);
    if (got <= 0) fail("reference: reading failed", n);
    have += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (have - at >= 4) {
      const std::uint8_t* h = buf.data() + at;
      const std::uint32_t len = std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3];
      if (len != kFrame - 4) fail("reference: a frame of the wrong length", n);
      if (have - at < kFrame) break;
      const std::uint8_t* body = h + 4;
      std::memcpy(nonce + 4, &n, 8);
      int l1 = 0, l2 = 0;
      if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
          EVP_DecryptUpdate(ctx, plain.data(), &l1, body, static_cast<int>(1 + PAYLOAD)) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(body) + 1 + PAYLOAD) != 1 ||
          EVP_DecryptFinal_ex(ctx, plain.data() + l1, &l2) != 1) {
        fail("reference: a frame did not open", n);
      }
      stamp(expected, n);
      if (plain[0] != static_cast<std::uint8_t>(Lane::Beam) ||
          std::memcmp(plain.data() + 1, expected.data(), PAYLOAD) != 0) {
        fail("reference: a payload arrived changed", n);
      }
      at += kFrame;
      ++n;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  EVP_CIPHER_CTX_free(ctx);
  const double mb_s = frames * PAYLOAD / 1e6 / seconds_since(start);
  writer.join();
  return {mb_s, (process_cpu_seconds() - cpu_start) / frames * 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int handshakes = argc > 2 ? std::atoi(argv[2]) : 200;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::size_t total = megabytes * 1000 * 1000;

  std::vector<double> bare, transport, ratio, cpu_us, bare_cpu_us;
  for (int r = 0; r < rounds; ++r) {
    const auto p = bare_pipe_mb_s(total);
    bare.push_back(p.mb_s);
    bare_cpu_us.push_back(p.cpu_us_per_frame);
    const auto t = transport_mb_s(total);
    transport.push_back(t.mb_s);
    cpu_us.push_back(t.cpu_us_per_frame);
    ratio.push_back(transport.back() / bare.back());
    std::printf("round %d: bare pipe %7.1f MB/s (%.0f us CPU/frame), transport %7.1f MB/s (%.0f us CPU/frame), ratio %.2f\n",
                r + 1, bare.back(), bare_cpu_us.back(), transport.back(), cpu_us.back(), ratio.back());
  }
  std::printf("medians of %d rounds of %zu MB (every payload checked on both sides):\n", rounds, megabytes);
  std::printf("bare encrypted pipe (OpenSSL, TCP): %8.1f MB/s\n", bench::median(bare));
  std::printf("transport over loopback:            %8.1f MB/s  ratio %.2f\n", bench::median(transport),
              bench::median(ratio));
  std::printf("CPU per frame, all threads:         %8.1f us transport; %.1f us bare pipe\n", bench::median(cpu_us),
              bench::median(bare_cpu_us));

  const auto start = Clock::now();
  for (int i = 0; i < handshakes; ++i) session_pair();
  std::printf("handshakes over loopback:        %8.1f per second\n", handshakes / seconds_since(start));
  return 0;
}
