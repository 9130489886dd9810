// Context build and asset lookup against a synthetic web application (default 5,778 files, 200 MB).
//
// Prints, with references measured in the same run:
//  - the context build time over the large table and over a 10-file table (it must not depend on
//    the asset count: the table is used in place, nothing is copied or decompressed);
//  - one `get` against a bare BrotliDecoderDecompress of the same stream (ratio ≈ 1);
//  - for `tovik --version` and `--help`: threads started and files opened, from strace when present.
#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "generator.hpp"
#include "platform/core/process.hpp"
#include "timing.hpp"

using namespace tovik;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::time_us;

namespace {

// Text-like content: words from a small vocabulary, so Brotli works as on real scripts and pages.
std::vector<assetgen::InputFile> synthetic(std::size_t files, std::size_t total_bytes) {
  static const char* words[] = {"const", "function", "return", "tool", "render", "export", "width", "height",
                                "color", "=>", "{", "}", "(", ")", ";", "let", "await", "import", "svg", "path"};
  std::mt19937_64 rng(1);
  std::vector<assetgen::InputFile> out;
  out.reserve(files);
  const std::size_t each = total_bytes / files;
  for (std::size_t i = 0; i < files; ++i) {
    std::string s;
    s.reserve(each + 16);
    while (s.size() < each) {
      s += words[rng() % 20];
      s += (rng() % 9 == 0) ? '\n' : ' ';
    }
    s.resize(each);
    out.push_back({"/tools/t" + std::to_string(i % 67) + "/f" + std::to_string(i) + (i % 4 ? ".js" : ".json"),
                   std::vector<std::uint8_t>(s.begin(), s.end())});
  }
  return out;
}

void strace_report(const char* arg) {
  process::Options o;
  o.argv = {"strace", "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork,openat,open", "-o", "/dev/stderr", TOVIK_BIN,
            arg};
  o.in = process::Stdio::Null;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o, std::chrono::seconds(30));
  if (!r || !r->status.exited || r->status.code == 127 || r->err.find("strace:") == 0) {
    std::printf("  %-10s strace not available\n", arg);
    return;
  }
  int threads = 0, opens = 0, other_opens = 0;
  std::string line;
  for (std::size_t i = 0; i <= r->err.size(); ++i) {
    if (i < r->err.size() && r->err[i] != '\n') {
      line += r->err[i];
      continue;
    }
    if (line.find("clone") != std::string::npos || line.find("fork(") != std::string::npos) ++threads;
    if (line.find("open") != std::string::npos) {
      ++opens;
      if (line.find(".so") == std::string::npos && line.find("ld.so.cache") == std::string::npos) ++other_opens;
    }
    line.clear();
  }
  std::printf("  %-10s threads/processes started: %d, files opened: %d (besides shared libraries: %d)\n", arg,
              threads, opens, other_opens);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 5778;
  const std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 200;
  std::printf("synthetic web application: %zu files, %zu MB\n", files, megabytes);

  assetgen::Options options;
  options.quality = 1;
  options.threads = 4;
  auto t0 = Clock::now();
  auto inputs = synthetic(files, megabytes << 20);
  auto big = assetgen::build_blob(inputs, std::nullopt, options);
  if (!big) return std::fprintf(stderr, "%s\n", big.error().c_str()), 1;
  std::printf("  table generated in %.1f s: %.1f MB stored\n",
              std::chrono::duration<double>(Clock::now() - t0).count(), big->size() / 1048576.0);
  auto small = assetgen::build_blob(synthetic(10, 10 << 10), std::nullopt, options);

  bool built = true;
  const double big_us = time_us([&] { built = built && static_cast<bool>(context::build_context(*big)); }, 200);
  const double small_us = time_us([&] { built = built && static_cast<bool>(context::build_context(*small)); }, 200);
  if (!built) return std::fprintf(stderr, "a context build failed\n"), 1;
  std::printf("context build: %.1f us with %zu assets, %.1f us with 10 assets (ratio %.2f; limit 5000 us)\n", big_us,
              files, small_us, big_us / small_us);

  auto ctx = context::build_context(*big);
  if (!ctx) return 1;
  const std::string key = inputs[files / 2].key;
  std::span<const std::uint8_t> stream;
  for (const auto e : ctx->assets.entries()) {
    if (e.key == key) stream = e.compressed;
  }
  // Both sides' output is checked against the original bytes: equal work, not just equal time.
  const std::vector<std::uint8_t> original = std::move(inputs[files / 2].content);
  inputs.clear();
  inputs.shrink_to_fit();
  // Each call's status is kept; the bytes of the last call are compared after the clock stops.
  bool get_ok = true;
  std::vector<std::uint8_t> got;
  const double get_us = time_us(
      [&] {
        auto b = ctx->assets.get(key);
        get_ok = get_ok && b.has_value();
        if (b) got = std::move(*b);
      },
      300);
  get_ok = get_ok && got == original;
  std::vector<std::uint8_t> out(original.size());
  bool bare_ok = true;
  const double bare_us = time_us(
      [&] {
        std::size_t size = out.size();
        bare_ok = bare_ok &&
                  BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()) ==
                      BROTLI_DECODER_RESULT_SUCCESS &&
                  size == original.size();
      },
      300);
  bare_ok = bare_ok && out == original;
  if (!get_ok || !bare_ok) {
    std::fprintf(stderr, "get(%s): %s did not give back the original %zu bytes\n", key.c_str(),
                 !get_ok ? "the asset table" : "the bare decoder", original.size());
    return 1;
  }
  std::printf("get(%s): %.1f us; bare BrotliDecoderDecompress of the same %zu-byte stream: %.1f us (ratio %.2f; "
              "both gave back the original %zu bytes)\n",
              key.c_str(), get_us, stream.size(), bare_us, get_us / bare_us, original.size());

  std::printf("start-up of the answers that need no context:\n");
  strace_report("--version");
  strace_report("--help");
  return 0;
}
