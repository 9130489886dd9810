// URL parsing throughput against Node's URL on the same corpus in the same run.
//
// The corpus is what the program parses in practice: absolute page, asset and API addresses (some
// with ports, credentials-free queries, fragments, percent escapes, capitals, IPv4 and IPv6
// literals, a few Unicode hosts) and relative references resolved against a page address, as the
// tag scanner and redirect handling do. It is generated with a fixed seed, written to a temporary
// file and parsed by both sides the same number of rounds; each side reports its own time and a
// checksum of the href lengths over the timed rounds, and before the clock starts Node writes every
// href it parsed, which is compared with ours address by address: no ratio unless all are equal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/core/process.hpp"
#include "platform/url/url.hpp"

using namespace tovik;
using Clock = std::chrono::steady_clock;

namespace {

struct Row {
  std::string input;
  std::string base;  // empty: none
};

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<Row> corpus(std::size_t n) {
  std::mt19937 rng(7);
  const auto pick = [&rng](const auto& list) { return list[rng() % std::size(list)]; };
  static const char* hosts[] = {"www.example.com", "cdn.example.net",   "api.service.io",   "Example.COM",
                                "static.site.org", "images.cdn.test",   "fonts.gstatic.com", "sub.domain.co.uk",
                                "localhost",       "192.168.1.20",      "[2001:db8::1]",    "bücher.example",
                                "xn--nxasmq6b.com", "a.b.c.d.example",  "shop.example.com", "news.example.org"};
  static const char* segments[] = {"assets", "img",     "css",   "js",        "v2",    "api",    "users", "posts",
                                   "2024",   "static",  "media", "thumbnails", "index", "a%20b", "Caf%C3%A9", "..",
                                   ".",      "q_1-x~y", "en-US", "docs"};
  static const char* files[] = {"app.js", "style.css", "logo.png", "index.html", "data.json", "photo.jpg", "", "icon.svg"};
  static const char* queries[] = {"", "", "", "?v=123", "?utm_source=news&utm_medium=email", "?q=hello+world",
                                  "?a=1&b=2&c=3", "?redirect=https%3A%2F%2Fx.test%2F", "?id=42#top"};
  static const char* fragments[] = {"", "", "", "", "#section-2", "#", "#/route/a"};
  static const char* schemes[] = {"https", "https", "https", "http", "HTTPS", "wss"};
  static const char* ports[] = {"", "", "", "", "", ":8080", ":443", ":3000"};
  static const char* relatives[] = {"/", "../", "./", "", "//cdn.example.net/", "?", "#"};
  std::vector<Row> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string path;
    const int depth = static_cast<int>(rng() % 5);
    for (int d = 0; d < depth; ++d) path += std::string(pick(segments)) + "/";
    path += pick(files);
    if (rng() % 3 == 0) {
      const std::string base = std::string("https://") + pick(hosts) + "/" + pick(segments) + "/page.html";
      const std::string rel = pick(relatives);
      rows.push_back({rel == "?" ? "?v=" + std::to_string(i) : rel == "#" ? "#frag" + std::to_string(i) : rel + path +
                                                                                                     pick(queries),
                      base});
    } else {
      rows.push_back({std::string(pick(schemes)) + "://" + pick(hosts) + pick(ports) + "/" + path + pick(queries) +
                          pick(fragments),
                      ""});
    }
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 25;
  const auto rows = corpus(n);

  char path[] = "/tmp/tovik-bench-url.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& r : rows) out << "[" << json_string(r.input) << "," << (r.base.empty() ? "null" : json_string(r.base)) << "]\n";
  }

  // Node parses the base text inside every `new URL(input, base)`, so this side parses it on every
  // call as well (the two-text overload).
  const auto pass = [&rows] {
    std::uint64_t sum = 0;
    for (const auto& r : rows) {
      const auto u = r.base.empty() ? url::parse(r.input) : url::parse(r.input, std::string_view(r.base));
      sum += u ? u->href().size() : 1;
    }
    return sum;
  };
  pass();
  const auto t0 = Clock::now();
  std::uint64_t check = 0;
  for (int i = 0; i < rounds; ++i) check += pass();
  const double ours_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();

  // Node writes every href it parsed; both sides' hrefs are compared address by address.
  char hrefs_path[] = "/tmp/tovik-bench-url-hrefs.XXXXXX";
  const int hfd = mkstemp(hrefs_path);
  if (hfd < 0) return 1;
  close(hfd);
  process::Options o;
  o.argv = {"node", std::string(TOVIK_SOURCE_DIR) + "/bench/url/node_url_bench.js", path, std::to_string(rounds),
            hrefs_path};
  o.out = process::Stdio::Pipe;
  auto node = process::run(o, std::chrono::minutes(10));
  unlink(path);
  std::vector<std::string> node_hrefs;
  {
    std::ifstream in(hrefs_path, std::ios::binary);
    for (std::string line; std::getline(in, line);) node_hrefs.push_back(std::move(line));
  }
  unlink(hrefs_path);

  const double count = static_cast<double>(rows.size()) * rounds;
  std::printf("corpus: %zu addresses (%d rounds)\n", rows.size(), rounds);
  std::printf("tovik url::parse: %.0f ns/URL, %.2f M URLs/s (checksum %llu)\n", ours_ns / count, count / ours_ns * 1e3,
              static_cast<unsigned long long>(check));
  if (!node || !node->status.success()) {
    std::printf("node new URL:     cannot do this work here (node did not run)\n");
    return 0;
  }
  std::size_t differ = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto u = rows[i].base.empty() ? url::parse(rows[i].input) : url::parse(rows[i].input, std::string_view(rows[i].base));
    const std::string ours = u ? std::string(u->href()) : "!";
    const std::string theirs = i < node_hrefs.size() ? node_hrefs[i] : "(missing)";
    if (ours != theirs && differ++ < 5) {
      std::printf("  differs: %s%s%s\n    tovik %s\n    node  %s\n", rows[i].input.c_str(),
                  rows[i].base.empty() ? "" : " against ", rows[i].base.c_str(), ours.c_str(), theirs.c_str());
    }
  }
  unsigned long long node_count = 0, node_check = 0;
  double node_ns = 0;
  std::sscanf(node->out.c_str(), "%llu %lf %llu", &node_count, &node_ns, &node_check);
  if (differ != 0 || node_hrefs.size() != rows.size() || node_check != check) {
    std::printf("node new URL:     no ratio: %zu of %zu hrefs differ (checksums %llu and %llu)\n", differ, rows.size(),
                node_check, static_cast<unsigned long long>(check));
    return 1;
  }
  std::printf("node new URL:     %.0f ns/URL, %.2f M URLs/s (checksum %llu)\n", node_ns / node_count,
              node_count / node_ns * 1e3, node_check);
  std::printf("all %zu hrefs equal, byte for byte\n", rows.size());
  std::printf("ratio (tovik URLs/s over node URLs/s): %.2fx (goal >= 1x)\n", node_ns / ours_ns);
  return 0;
}
