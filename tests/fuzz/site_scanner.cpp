// The link and meta tag scanner over any markup a web page may serve, against a fixed page address.
#include <set>

#include "fuzz/support.hpp"
#include "site_fetch/scanner.hpp"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parsed once for all runs; the page address carries both a query and a fragment.
  static const url::Url base = *url::parse("https://example.org/dir/page.html?q#top");
  const std::string_view html = fuzz::as_text(data, size);
  const auto tags = site_fetch::collect_tags(html);
  FUZZ_CHECK(tags.size() <= site_fetch::kMaxTags);
  for (const auto& tag : tags) {
    FUZZ_CHECK(tag.name == "link" || tag.name == "meta");
    // Each attribute takes at least one byte of markup, so no tag can hold more attributes than
    // the input has bytes.
    FUZZ_CHECK(tag.attrs.size() <= html.size());
    // The lookups are made only to run attr over every tag; their results are dropped.
    for (const char* name : {"href", "rel", "content", "name", "property", "itemprop"}) (void)tag.attr(name);
  }
  const auto found = site_fetch::scan_subresources(html, base);
  // Duplicates are checked per list, by href, so one address may still appear in both lists.
  for (const auto* list : {&found.stylesheets, &found.images}) {
    std::set<std::string> seen;
    for (const auto& u : *list) {
      FUZZ_CHECK(site_fetch::subresource_allowed(base, u));
      FUZZ_CHECK(seen.insert(u.href()).second);
    }
  }
  return 0;
}
