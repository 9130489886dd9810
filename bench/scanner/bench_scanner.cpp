// Throughput of the link and meta tag scanner over a large page, in MB of markup per second.
//
// Pages (default 5 MB each), all scanned in full by `scan_subresources` against an https base:
//  - "mixed": a head of stylesheet, icon and Open Graph tags, then markup with a tag about every
//    270 bytes (19,000 tags in all, under the 20,000-tag limit, so every byte is scanned) and a
//    large inline script holding JSON, as server-rendered pages carry;
//  - "text": markup with few tags and long runs of text (the search for "<" dominates);
//  - "dense": a tag every 30 bytes, so the scan ends at the 20,000-tag limit (counted as 5 MB, since
//    the whole page is the input the caller hands over);
//  - "quotes": every tag opens a quote it never closes, so each one is searched for its end over the
//    full 8,193-byte lookahead, byte by byte (the slowest markup per byte).
// The reference in the same run is a plain memchr pass counting "<" over the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "site_fetch/scanner.hpp"

using namespace tovik;
using Clock = std::chrono::steady_clock;

namespace {

std::string head() {
  std::string h = "<!doctype html><html lang=en><head><meta charset=utf-8><title>Bench</title>";
  for (int i = 0; i < 12; ++i) h += "<link rel=\"stylesheet\" href=\"/static/css/part" + std::to_string(i) + ".css?v=3&amp;x=1\">";
  h += "<link rel=\"icon\" href=\"/favicon.ico\"><link rel=\"apple-touch-icon\" href=\"/touch.png\">";
  h += "<meta property=\"og:image\" content=\"https://cdn.example.com/og.png\"><meta name=\"viewport\" content=\"width=device-width\">";
  return h + "</head><body>";
}

std::string text_run(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "tool", "brand", "render", "caf\xc3\xa9", "na\xc3\xafve"};
  std::string s;
  while (s.size() < bytes) {
    s += words[rng() % 10];
    s += ' ';
  }
  return s;
}

std::string page(const char* kind, std::size_t target) {
  std::mt19937 rng(3);
  std::string p = head();
  static const char* tags[] = {"<div class=\"card\">", "</div>", "<span>", "</span>", "<a href=\"/tools/qr-code?x=1\">",
                               "</a>", "<p>", "</p>", "<img src=\"/i.png\" alt=\"x\">", "<li data-id='7'>"};
  if (std::strcmp(kind, "mixed") == 0) {
    const std::size_t script = target * 2 / 5;
    const std::size_t markup = target - script - p.size();
    const std::size_t per_tag = markup / 19000;
    for (int i = 0; i < 19000; ++i) {
      p += tags[rng() % 10];
      p += text_run(rng, per_tag > 20 ? per_tag - 20 : 1);
    }
    p += "<script type=\"application/json\">{\"items\":[";
    while (p.size() < target - 20) p += "{\"id\":12345,\"name\":\"item\",\"tags\":[\"a\",\"b\"],\"score\":0.75},";
    p += "{}]}</script>";
  } else if (std::strcmp(kind, "text") == 0) {
    while (p.size() < target) {
      p += "<p>";
      p += text_run(rng, 4000);
      p += "</p>";
    }
  } else if (std::strcmp(kind, "quotes") == 0) {
    while (p.size() < target) {
      p += "<link rel=icon href='/a.png";
      p += text_run(rng, 9000);
    }
  } else {
    while (p.size() < target) {
      p += tags[rng() % 10];
      p += text_run(rng, 12);
    }
  }
  p.resize(target);
  return p;
}

template <class F>
double best_seconds(F&& f, int rounds) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::stod(argv[1]) : 5;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 20;
  const auto size = static_cast<std::size_t>(megabytes * 1e6);
  const auto base = *url::parse("https://www.example.com/en/page.html");
  std::printf("page size %.1f MB, best of %d rounds\n", size / 1e6, rounds);
  for (const char* kind : {"mixed", "text", "dense", "quotes"}) {
    const auto html = page(kind, size);
    std::size_t found = 0, lts = 0;
    const double t = best_seconds([&] {
      const auto r = site_fetch::scan_subresources(html, base);
      found = r.stylesheets.size() + r.images.size();
    }, rounds);
    const double ref = best_seconds([&] {
      lts = 0;
      for (const char* p = html.data(); (p = static_cast<const char*>(std::memchr(p, '<', html.data() + html.size() - p)));
           ++p)
        ++lts;
    }, rounds);
    std::printf("%-6s scan_subresources: %7.1f MB/s (%zu addresses; %zu \"<\" in the page) | memchr pass: %7.1f MB/s | ratio %.2f\n",
                kind, size / 1e6 / t, found, lts, size / 1e6 / ref, ref / t);
  }
  std::printf("goal: >= 200 MB/s on a 5 MB page\n");
  return 0;
}
