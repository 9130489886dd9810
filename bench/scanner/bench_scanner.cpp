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
// Every round's answer must be the page's known addresses (the same on every page: the head's).
// The reference in the same run is libxml2's HTML parser driven by SAX (no tree built), picking the
// same link and meta tags and resolving their addresses against the same base; its answer is
// compared with ours, and where it reads a page otherwise (malformed markup is read by other rules)
// it is reported as unable to do this work, with no time.
#ifdef TOVIK_BENCH_LIBXML2
#include <libxml/HTMLparser.h>
#include <libxml/uri.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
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

// What the head of every page holds, resolved against the base, in the scanner's order: the
// stylesheets, then touch icons and Open Graph images, then icons.
std::vector<std::string> expected_addresses() {
  std::vector<std::string> out;
  for (int i = 0; i < 12; ++i) out.push_back("https://www.example.com/static/css/part" + std::to_string(i) + ".css?v=3&x=1");
  out.push_back("https://www.example.com/touch.png");
  out.push_back("https://cdn.example.com/og.png");
  out.push_back("https://www.example.com/favicon.ico");
  return out;
}

std::vector<std::string> hrefs(const site_fetch::Subresources& r) {
  std::vector<std::string> out;
  for (const auto& u : r.stylesheets) out.push_back(u.href());
  for (const auto& u : r.images) out.push_back(u.href());
  return out;
}

#ifdef TOVIK_BENCH_LIBXML2
// The reference: libxml2 reads the markup and calls back for every start tag; the link and meta tags
// are picked by the same rel tokens and names, their addresses resolved by libxml2 against the base,
// kept once each, and only http and https addresses answered.
struct Picked {
  std::vector<std::string> stylesheets, primary, icons;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* attr(const xmlChar** attrs, const char* name) {
  for (; attrs != nullptr && attrs[0] != nullptr; attrs += 2) {
    if (xmlStrcasecmp(attrs[0], BAD_CAST name) == 0) return attrs[1] != nullptr ? reinterpret_cast<const char*>(attrs[1]) : "";
  }
  return nullptr;
}

void keep(std::vector<std::string>& list, const char* reference) {
  std::string_view r(reference);
  while (!r.empty() && std::isspace(static_cast<unsigned char>(r.front()))) r.remove_prefix(1);
  while (!r.empty() && std::isspace(static_cast<unsigned char>(r.back()))) r.remove_suffix(1);
  if (r.empty() || r.front() == '#') return;
  xmlChar* resolved = xmlBuildURI(BAD_CAST std::string(r).c_str(), BAD_CAST "https://www.example.com/en/page.html");
  if (resolved == nullptr) return;
  std::string s = reinterpret_cast<const char*>(resolved);
  xmlFree(resolved);
  if (!s.starts_with("https://") && !s.starts_with("http://")) return;
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

void on_start(void* data, const xmlChar* name, const xmlChar** attrs) {
  auto& p = *static_cast<Picked*>(data);
  if (xmlStrcasecmp(name, BAD_CAST "link") == 0) {
    const char* href = attr(attrs, "href");
    if (href == nullptr) return;
    const char* rel = attr(attrs, "rel");
    bool sheet = false, touch = false, icon = false;
    std::string tokens = lower(rel != nullptr ? rel : "");
    for (std::size_t at = 0; at < tokens.size();) {
      const std::size_t end = std::min(tokens.find_first_of(" \t\n\f\r", at), tokens.size());
      const std::string_view t(tokens.data() + at, end - at);
      sheet = sheet || t == "stylesheet";
      touch = touch || t == "apple-touch-icon" || t == "apple-touch-icon-precomposed";
      icon = icon || t == "icon" || t == "mask-icon" || t == "fluid-icon";
      at = end + 1;
    }
    if (sheet) keep(p.stylesheets, href);
    else if (touch) keep(p.primary, href);
    else if (icon) keep(p.icons, href);
  } else if (xmlStrcasecmp(name, BAD_CAST "meta") == 0) {
    const char* key = attr(attrs, "name");
    if (key == nullptr) key = attr(attrs, "property");
    if (key == nullptr) key = attr(attrs, "itemprop");
    if (key == nullptr) return;
    const std::string k = lower(key);
    if (k != "og:image" && k != "og:image:url") return;
    if (const char* content = attr(attrs, "content")) keep(p.primary, content);
  }
}

std::vector<std::string> libxml2_scan(const std::string& html) {
  Picked picked;
  htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(html.data(), static_cast<int>(html.size()));
  if (ctxt == nullptr) return {};
  std::memset(ctxt->sax, 0, sizeof(htmlSAXHandler));  // no tree: start tags only
  ctxt->sax->startElement = on_start;
  ctxt->userData = &picked;
  htmlCtxtUseOptions(ctxt, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  htmlParseDocument(ctxt);
  htmlFreeParserCtxt(ctxt);
  std::vector<std::string> out = std::move(picked.stylesheets);
  for (auto& i : picked.icons) {
    if (std::find(picked.primary.begin(), picked.primary.end(), i) == picked.primary.end()) picked.primary.push_back(i);
  }
  out.insert(out.end(), picked.primary.begin(), picked.primary.end());
  return out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::stod(argv[1]) : 5;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 20;
  const auto size = static_cast<std::size_t>(megabytes * 1e6);
  const auto base = *url::parse("https://www.example.com/en/page.html");
  std::printf("page size %.1f MB, best of %d rounds\n", size / 1e6, rounds);
  const auto want = expected_addresses();
  for (const char* kind : {"mixed", "text", "dense", "quotes"}) {
    const auto html = page(kind, size);
    bool ours_ok = true;
    const double t = best_seconds([&] { ours_ok = ours_ok && hrefs(site_fetch::scan_subresources(html, base)) == want; },
                                  rounds);
    if (!ours_ok) {
      std::fprintf(stderr, "%s: scan_subresources did not find the page's %zu addresses\n", kind, want.size());
      return 1;
    }
    std::printf("%-6s scan_subresources: %7.1f MB/s (the page's %zu addresses)", kind, size / 1e6 / t, want.size());
#ifdef TOVIK_BENCH_LIBXML2
    if (libxml2_scan(html) != want) {
      std::printf(" | libxml2: cannot do this work (it reads this markup otherwise and finds other addresses)\n");
      continue;
    }
    bool theirs_ok = true;
    const double ref = best_seconds([&] { theirs_ok = theirs_ok && libxml2_scan(html) == want; }, rounds);
    if (!theirs_ok) return 1;
    std::printf(" | libxml2 SAX: %7.1f MB/s (the same addresses) | ratio %.1f (ours over libxml2's MB/s)\n", size / 1e6 / ref, ref / t);
#else
    std::printf(" | libxml2: not built in, no reference\n");
#endif
  }
  std::printf("goal: >= 200 MB/s on a 5 MB page\n");
  return 0;
}
