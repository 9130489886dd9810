// Transport throughput over loopback against OpenSSL's raw ChaCha20-Poly1305 in the same run, and
// handshakes per second. The payload is the largest one a transport message can carry (65,518
// bytes: the Noise limit of 65,535 less the lane byte and the tag). On a shared machine one
// measurement says little, so each round measures all three back to back and takes its own ratios;
// the medians over the rounds are what count.
#include <openssl/evp.h>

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
// machine is, so it shows the transport's own costs even when the ratios are drowned in noise.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Throughput {
  double mb_s;
  double cpu_us_per_frame;  // all threads: sealing, writing, reading, opening, queueing, collecting
};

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
Throughput transport_mb_s(std::size_t total) {
  auto [sender, receiver] = session_pair();
  auto id = register_session(std::move(receiver), true).value();
  const std::size_t frames = total / PAYLOAD;
  std::vector<std::uint8_t> payload(PAYLOAD, 7);
  const double cpu_start = process_cpu_seconds();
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
  const double cpu_us = (process_cpu_seconds() - cpu_start) / frames * 1e6;

  native_close(id);
  return {mb_s, cpu_us};
}

// The ceiling set by the socket alone: the same frames over loopback TCP without encryption, read the
// way the session reader reads them.
Throughput plain_tcp_mb_s(std::size_t total) {
  auto [a, b] = session_pair();
  const std::size_t frames = total / PAYLOAD;
  std::vector<std::uint8_t> frame(4 + 1 + PAYLOAD + 16, 7);
  const std::uint32_t len = static_cast<std::uint32_t>(frame.size() - 4);
  frame[0] = std::uint8_t(len >> 24), frame[1] = std::uint8_t(len >> 16), frame[2] = std::uint8_t(len >> 8),
  frame[3] = std::uint8_t(len);
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t i = 0; i < frames; ++i)
      if (!a.stream.write_all(frame)) std::exit(1);
  });
  FrameReader reader(b.stream);
  for (std::size_t i = 0; i < frames; ++i)
    if (!reader.next()) std::exit(1);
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

  std::vector<double> raw, transport, tcp, transport_ratio, tcp_ratio, cpu_us, tcp_cpu_us;
  for (int r = 0; r < rounds; ++r) {
    raw.push_back(raw_chacha_mb_s(total));
    const auto t = transport_mb_s(total);
    transport.push_back(t.mb_s);
    cpu_us.push_back(t.cpu_us_per_frame);
    const auto p = plain_tcp_mb_s(total);
    tcp.push_back(p.mb_s);
    tcp_cpu_us.push_back(p.cpu_us_per_frame);
    transport_ratio.push_back(transport.back() / raw.back());
    tcp_ratio.push_back(tcp.back() / raw.back());
    std::printf("round %d: raw %7.1f MB/s, transport %7.1f MB/s (%.2f, %.0f us CPU/frame), plain TCP %7.1f MB/s (%.2f)\n",
                r + 1, raw.back(), transport.back(), transport_ratio.back(), cpu_us.back(), tcp.back(), tcp_ratio.back());
  }
  std::printf("medians of %d rounds of %zu MB:\n", rounds, megabytes);
  std::printf("raw ChaCha20-Poly1305 (OpenSSL): %8.1f MB/s\n", bench::median(raw));
  std::printf("transport over loopback:         %8.1f MB/s  ratio %.2f (goal >= 0.70)\n", bench::median(transport),
              bench::median(transport_ratio));
  std::printf("plain frames over loopback TCP:  %8.1f MB/s  ratio %.2f (the socket's own ceiling)\n",
              bench::median(tcp), bench::median(tcp_ratio));
  // Sealing and opening each cost about one raw encryption; with the socket's own cost that is the
  // floor for the transport's CPU time per frame.
  std::printf("CPU per frame, all threads:      %8.1f us transport; floor: cipher 2 x %.1f us + plain TCP %.1f us\n",
              bench::median(cpu_us), PAYLOAD / bench::median(raw), bench::median(tcp_cpu_us));

  const auto start = Clock::now();
  for (int i = 0; i < handshakes; ++i) session_pair();
  std::printf("handshakes over loopback:        %8.1f per second\n", handshakes / seconds_since(start));
  return 0;
}
