// The command bridge and the asset scheme, in a real WebKitGTK window.
//
//  - Bridge round trip: the page invokes a small own command 10,000 times, each call after the last
//    one settled; the native side stamps every arrival, so the gap between two arrivals is one whole
//    round trip (page → native → page → the next call). Prints p50, p99 and calls per second.
//  - Asset serving: the page fetches one 5 MB asset (stored Brotli-compressed) again and again,
//    alternating with the same bytes from a loopback HTTP server that decompresses the same stored
//    stream for every request (what serving from memory costs without the app scheme): the same
//    input, the same bytes in the page, timed by the page the same way. The page hashes every
//    body it got, after the clock stops, and every hash and length is checked here.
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

#include "local_server.hpp"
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

// FNV-1a over the bytes, as the page computes it.
std::uint32_t fnv1a(const std::string& bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (const unsigned char c : bytes) h = (h ^ c) * 0x01000193u;
  return h;
}

const char* kPage = R"HTML(<!doctype html><title>bench</title><script>
function fnv1a(b) {
  let h = 0x811c9dc5;
  for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 0x01000193);
  return h >>> 0;
}
// One timed fetch; the body is hashed after the clock stops.
async function timed(url, into) {
  const t0 = performance.now();
  const b = await (await fetch(url)).arrayBuffer();
  const ms = performance.now() - t0;
  const bytes = new Uint8Array(b);
  into.push({ms: ms, size: bytes.length, sum: fnv1a(bytes)});
}
(async () => {
  const q = new URLSearchParams(location.search);
  const calls = Number(q.get("calls")), fetches = Number(q.get("fetches")), http = q.get("http");
  for (let i = 0; i < 200; i++) await __TOVIK__.invoke("ping", {i: i});  // warm up
  await __TOVIK__.invoke("start", {});
  for (let i = 0; i < calls; i++) await __TOVIK__.invoke("ping", {i: i, s: "small"});
  await __TOVIK__.invoke("stop", {});
  const own = [], served = [];
  let httpError = "";
  for (let i = 0; i < fetches + 1; i++) {  // the first of each warms up
    await timed("/big.js?" + i, own);
    if (!httpError) {
      try {
        await timed(http + "?" + i, served);
      } catch (e) {
        httpError = String(e);
      }
    }
  }
  await __TOVIK__.invoke("fetched", {own: own.slice(1), served: served.slice(1), httpError: httpError});
})().catch(e => __TOVIK__.invoke("failed", {message: String(e)}));
</script>)HTML";

struct Fetches {
  std::vector<double> ms;
  bool same = true;  // every body had the asset's length and hash
};

Fetches read_fetches(const json& list, std::size_t size, std::uint32_t sum) {
  Fetches f;
  for (const auto& e : list) {
    f.ms.push_back(e["ms"].get<double>());
    f.same = f.same && e["size"].get<std::size_t>() == size && e["sum"].get<std::uint32_t>() == sum;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
  const int fetches = 20;

  const std::string plain = make_asset(megabytes * 1024 * 1024);
  const std::string stored = compress(plain);
  const std::uint32_t plain_sum = fnv1a(plain);

  // The reference server: the same stored stream decompressed for every request, sent over HTTP.
  test_support::LocalServer server([&](const test_support::Request& r) -> test_support::Response {
    if (!r.path.starts_with("/big.js")) return {404, "text/plain", "", {}};
    return {200, "text/javascript", decompress(stored, plain.size()), {"Access-Control-Allow-Origin: *"}};
  });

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
  json fetched;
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
      fetched = std::get<json>(call.payload);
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
  w.url = "index.html?calls=" + std::to_string(calls) + "&fetches=" + std::to_string(fetches) +
          "&http=" + server.url("/big.js");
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

  const Fetches own = read_fetches(fetched["own"], plain.size(), plain_sum);
  const Fetches served = read_fetches(fetched["served"], plain.size(), plain_sum);
  const std::string http_error = fetched.value("httpError", std::string());
  if (!own.same || own.ms.size() != static_cast<std::size_t>(fetches)) {
    std::fprintf(stderr, "bench: the app scheme did not give the page the asset's bytes\n");
    return 1;
  }
  const double mb = static_cast<double>(plain.size()) / (1024.0 * 1024.0);
  const double serve = percentile(own.ms, 0.5);
  std::printf("asset serving, %.1f MB (%.1f MB stored), median of %d, every body checked: app scheme %.1f ms (%.0f MB/s)",
              mb, static_cast<double>(stored.size()) / (1024.0 * 1024.0), fetches, serve, mb * 1000.0 / serve);
  if (!http_error.empty() || served.ms.size() != static_cast<std::size_t>(fetches) || !served.same) {
    std::printf("; loopback HTTP: cannot do this work (%s)\n",
                !http_error.empty() ? http_error.c_str() : "the page got other bytes");
    return 0;
  }
  const double http = percentile(served.ms, 0.5);
  std::printf("; loopback HTTP of the same bytes %.1f ms (%.0f MB/s); ratio %.2f (HTTP time / app scheme time)\n", http,
              mb * 1000.0 / http, http / serve);
  return 0;
}
