// The command bridge and the asset scheme, in a real WebKitGTK window.
//
//  - Bridge round trip: the page invokes a small own command 10,000 times, each call after the last
//    one settled; the native side stamps every arrival, so the gap between two arrivals is one whole
//    round trip (page → native → page → the next call). Prints p50, p99 and calls per second.
//  - Asset serving: the page fetches one 5 MB asset (stored Brotli-compressed) again and again;
//    printed as throughput against a bare BrotliDecoderDecompress of the same stream in this run.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/app.hpp"

using namespace tovik;
using namespace tovik::webview;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Script-like text: repeated identifiers and numbers, compressible like real bundles.
std::string make_asset(std::size_t size) {
  std::mt19937 rng(7);
  static const char* words[] = {"function", "return", "const", "let", "value", "render", "export", "import",
                                "canvas", "width", "height", "this", "=>", "{", "}", "(", ")", ";", "\n"};
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += ' ';
    if (rng() % 5 == 0) out += std::to_string(rng() % 100000);
  }
  out.resize(size);
  return out;
}

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string decompress(const std::string& in, std::size_t size) {
  std::string out(size, '\0');
  std::size_t n = size;
  BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                          reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

const char* kPage = R"HTML(<!doctype html><title>bench</title><script>
(async () => {
  const calls = Number(new URLSearchParams(location.search).get("calls"));
  const fetches = Number(new URLSearchParams(location.search).get("fetches"));
  for (let i = 0; i < 200; i++) await __TOVIK__.invoke("ping", {i: i});  // warm up
  await __TOVIK__.invoke("start", {});
  for (let i = 0; i < calls; i++) await __TOVIK__.invoke("ping", {i: i, s: "small"});
  await __TOVIK__.invoke("stop", {});
  const times = [];
  for (let i = 0; i < fetches + 1; i++) {
    const t0 = performance.now();
    const b = await (await fetch("/big.js?" + i)).arrayBuffer();
    if (i > 0) times.push(performance.now() - t0);  // the first one warms up
    if (b.byteLength === 0) throw new Error("empty");
  }
  await __TOVIK__.invoke("fetched", {ms: times});
})().catch(e => __TOVIK__.invoke("failed", {message: String(e)}));
</script>)HTML";

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
  const int fetches = 20;

  const std::string plain = make_asset(megabytes * 1024 * 1024);
  const std::string stored = compress(plain);

  App::Options o;
  o.assets = [&](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return std::string(kPage);
    if (path == "/big.js") return decompress(stored, plain.size());
    return std::nullopt;
  };
  auto created = App::create(std::move(o));
  if (!created) {
    std::fprintf(stderr, "bench: %s\n", created.error().c_str());
    return 1;
  }
  App& app = **created;
  bool recording = false;
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(static_cast<std::size_t>(calls) + 2);
  std::vector<double> fetch_ms;
  std::string failure;
  app.set_router([&](const std::string&, const std::string&, wire::Call call, Responder r) {
    const auto now = Clock::now();
    if (call.command == "ping") {
      if (recording) arrivals.push_back(now);
      r.resolve(wire::ordered_json{{"ok", true}});
    } else if (call.command == "start" || call.command == "stop") {
      recording = call.command == "start";
      arrivals.push_back(now);  // the start call's arrival opens the first gap, stop's closes the last
      r.resolve(nullptr);
    } else if (call.command == "fetched") {
      fetch_ms = std::get<json>(call.payload)["ms"].get<std::vector<double>>();
      r.resolve(nullptr);
      app.exit(0);
    } else if (call.command == "failed") {
      failure = std::get<json>(call.payload).dump();
      r.resolve(nullptr);
      app.exit(1);
    } else {
      return false;
    }
    return true;
  });
  WindowOptions w;
  w.label = "main";
  w.url = "index.html?calls=" + std::to_string(calls) + "&fetches=" + std::to_string(fetches);
  if (auto s = app.create_window(std::move(w)); !s) {
    std::fprintf(stderr, "bench: %s\n", s.error().c_str());
    return 1;
  }
  if (app.run() != 0) {
    std::fprintf(stderr, "bench: the page failed: %s\n", failure.c_str());
    return 1;
  }

  std::vector<double> gaps_ms;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    gaps_ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  double total_ms = std::chrono::duration<double, std::milli>(arrivals.back() - arrivals.front()).count();
  std::printf("bridge round trip, %zu calls: p50 %.3f ms, p99 %.3f ms, %.0f calls/s (goal: p50 under 0.5 ms)\n",
              gaps_ms.size(), percentile(gaps_ms, 0.5), percentile(gaps_ms, 0.99),
              1000.0 * static_cast<double>(gaps_ms.size()) / total_ms);

  std::vector<double> decode_ms;
  for (int i = 0; i < fetches; ++i) {
    const auto t0 = Clock::now();
    std::string out = decompress(stored, plain.size());
    decode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (out.size() != plain.size()) return 1;
  }
  const double serve = percentile(fetch_ms, 0.5), decode = percentile(decode_ms, 0.5);
  const double mb = static_cast<double>(plain.size()) / (1024.0 * 1024.0);
  std::printf("asset serving, %.1f MB (%.1f MB stored), median of %d: fetch %.1f ms (%.0f MB/s); bare Brotli decode "
              "%.1f ms (%.0f MB/s); ratio %.2f (goal: at least 0.8)\n",
              mb, static_cast<double>(stored.size()) / (1024.0 * 1024.0), fetches, serve, mb * 1000.0 / serve,
              decode, mb * 1000.0 / decode, decode / serve);
  return 0;
}
