// The link and meta tag scanner.
#include <gtest/gtest.h>

#include "site_fetch/scanner.hpp"

namespace {

using namespace tovik::site_fetch;

// Turns resolved addresses into strings so whole lists can be compared.
std::vector<std::string> hrefs(const std::vector<tovik::url::Url>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.emplace_back(u.href());
  return out;
}

// One scanner case: the HTML, and the stylesheet and image addresses expected from it, in order.
struct ScanCase {
  const char* name;
  std::string html;
  std::vector<std::string> stylesheets;
  std::vector<std::string> images;
};

TEST(Scanner, FindsStylesheetsAndImagesByTheRules) {
  // Relative references resolve against /dir/, which the "a.css" cases show.
  const auto base = *tovik::url::parse("https://site.test/dir/page.html");
  const std::string long_ref = "https://site.test/" + std::string(2048 - 18, 'a');
  const ScanCase cases[] = {
      {"upper-case tag and mixed-case rel", R"(<LINK REL="StyleSheet" HREF="/a.css">)", {"https://site.test/a.css"}, {}},
      {"stylesheet wins over icon", R"(<link rel="icon stylesheet" href="a.css">)", {"https://site.test/dir/a.css"}, {}},
      {"touch icon wins over icon", R"(<link rel="icon apple-touch-icon" href="/t.png">)", {}, {"https://site.test/t.png"}},
      {"touch icons and og images before icons",
       R"(<link rel=icon href=/i.png><meta property="og:image" content="/og.png"><link rel="apple-touch-icon-precomposed" href="/t.png">)",
       {}, {"https://site.test/og.png", "https://site.test/t.png", "https://site.test/i.png"}},
      {"same address as icon and og:image listed once",
       R"(<link rel="shortcut icon" href="/x.png"><meta name="og:image" content="https://site.test/x.png">)", {},
       {"https://site.test/x.png"}},
      {"skipped references",
       R"(<link rel=stylesheet href="#top"><link rel=stylesheet href=""><link rel=stylesheet href><link rel=stylesheet>)", {}, {}},
      {"2048 bytes used", "<link rel=stylesheet href=\"" + long_ref + "\">", {long_ref}, {}},
      {"2049 bytes skipped", "<link rel=stylesheet href=\"" + long_ref + "b\">", {}, {}},
      {"white space trimmed", "<link rel=stylesheet href=\" \xc2\xa0/a.css\n\">", {"https://site.test/a.css"}, {}},
      {"&amp; decoded", R"(<link rel=stylesheet href="/a.css?x=1&amp;y=2">)", {"https://site.test/a.css?x=1&y=2"}, {}},
      {"decoding order", R"(<link rel=stylesheet href="/a&amp;quot;b">)", {"https://site.test/a%22b"}, {}},
      {"unquoted value keeps the slash", R"(<link rel=stylesheet href=/a.css/>)", {"https://site.test/a.css/"}, {}},
      {"first of two href", R"(<link rel=stylesheet href=/1.css href=/2.css>)", {"https://site.test/1.css"}, {}},
      {"present empty name decides", R"(<meta name="" property="og:image" content="/x.png">)", {}, {}},
      {"property in capitals with spaces", R"(<meta property=" OG:IMAGE:URL " content="/x.png">)", {}, {"https://site.test/x.png"}},
      {"downgrade and other schemes dropped",
       R"(<link rel=stylesheet href="http://site.test/a.css"><link rel=icon href="data:image/png;base64,AA"><link rel=stylesheet href="https://cdn.test/b.css">)",
       {"https://cdn.test/b.css"}, {}},
      {"base element ignored", R"(<base href="https://other.test/"><link rel=stylesheet href="a.css">)", {"https://site.test/dir/a.css"}, {}},
      {"inside comments and scripts", R"(<!-- <link rel=stylesheet href=/c.css> --><script>"<link rel=stylesheet href=/s.css>"</script>)",
       {"https://site.test/c.css", "https://site.test/s.css"}, {}},
      {"inside another tag's quoted value", R"(<div title="<link rel=stylesheet href=/q.css>"><link rel=stylesheet href=/r.css>)",
       {"https://site.test/r.css"}, {}},
      {"unmatched apostrophe runs past >", R"(<link rel=stylesheet href=/it's.css><link rel=stylesheet href=/b.css>')",
       {"https://site.test/it's.css%3E%3Clink"}, {}},
      {"duplicates dropped", R"(<link rel=stylesheet href=/a.css><link rel=stylesheet href="https://site.test/a.css">)",
       {"https://site.test/a.css"}, {}},
  };
  for (const auto& c : cases) {
    const auto found = scan_subresources(c.html, base);
    EXPECT_EQ(hrefs(found.stylesheets), c.stylesheets) << c.name;
    EXPECT_EQ(hrefs(found.images), c.images) << c.name;
  }

  // From an http page, an https link is an upgrade and is kept.
  const auto http_base = *tovik::url::parse("http://site.test/");
  EXPECT_EQ(hrefs(scan_subresources(R"(<link rel=stylesheet href="https://cdn.test/a.css">)", http_base).stylesheets),
            std::vector<std::string>{"https://cdn.test/a.css"});
}

TEST(Scanner, TagLimits) {
  const auto base = *tovik::url::parse("https://site.test/");
  std::string html;
  // 25000 tags come before the link, so it falls past the tag limit and is never seen.
  for (int i = 0; i < 25000; ++i) html += "<p>";
  html += "<link rel=stylesheet href=/late.css>";
  EXPECT_TRUE(scan_subresources(html, base).stylesheets.empty());

  // "<" followed by a digit counts as a tag: 19,999 of them leave room for the link.
  std::string digits;
  // The 19999 "<1>" tags plus the link make 20000 tags, and the link is found. One more "<b>"
  // makes it the 20001st, and it is dropped.
  for (int i = 0; i < 19999; ++i) digits += "a<1>";
  EXPECT_EQ(scan_subresources(digits + "<link rel=stylesheet href=/x.css>", base).stylesheets.size(), 1u);
  EXPECT_TRUE(scan_subresources(digits + "<b><link rel=stylesheet href=/x.css>", base).stylesheets.empty());

  // The tag's end is looked for over 8,193 bytes; a cut inside a multi-byte character leaves no attributes.
  const std::string head = "<link rel=stylesheet href=/a.css ";  // name ends after "<link"
  // The lookahead counts from just after "<link", so the head contributes its size minus the five
  // bytes of "<link".
  const std::size_t used = head.size() - 5;
  // The attributes fill kTagLookahead − 1 bytes, so the window ends on the first byte of "é". The
  // tag is kept but its attributes come back empty.
  std::string cut = head + std::string(kTagLookahead - used - 1, 'x') + "\xc3\xa9>";
  auto tags = collect_tags(cut);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].attrs, "");
  // One byte less of padding puts the whole "é" inside the window, so the attributes survive.
  std::string whole = head + std::string(kTagLookahead - used - 2, 'x') + "\xc3\xa9>";
  tags = collect_tags(whole);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].attr("href"), "/a.css");
  // ASCII padding to the same length keeps all kTagLookahead − 1 attribute bytes.
  std::string at_limit = head + std::string(kTagLookahead - used - 1, 'x') + ">";
  EXPECT_EQ(collect_tags(at_limit)[0].attrs.size(), kTagLookahead - 1);
}

TEST(Scanner, AttributeLookup) {
  const struct {
    const char* attrs;
    const char* wanted;
    std::optional<std::string> value;
  } cases[] = {
      {R"( href="a b" rel=x)", "href", "a b"},
      {R"( HREF='x')", "href", "x"},
      {R"( href)", "href", ""},
      {R"( href= )", "href", ""},
      {R"( href = "x")", "href", "x"},
      {R"( /=href="x")", "href", "x"},
      {R"( data-href="x")", "href", std::nullopt},
      {R"( href="unterminated)", "href", "unterminated"},
      {"\vhref=x", "href", std::nullopt},
      {R"( content="&#39;&apos;&#38;")", "content", "''&"},
  };
  // Names match without regard to case. A bare name or an empty value gives "". Spaces around "="
  // and a stray "/" are allowed. "data-href" does not match "href". An open quote runs to the end.
  // A vertical tab is not taken as a separator, so "\vhref" does not match. Numeric and named
  // entities are decoded.
  for (const auto& c : cases) {
    Tag t{"link", c.attrs};
    EXPECT_EQ(t.attr(c.wanted), c.value) << c.attrs;
  }
}

TEST(Scanner, AddressHelpers) {
  const auto u = [](const char* s) { return *tovik::url::parse(s); };
  EXPECT_TRUE(is_http(u("http://a/")));
  EXPECT_FALSE(is_http(u("ftp://a/")));
  // An https page may not load an http sub-resource, but an http page may load an https one.
  EXPECT_FALSE(subresource_allowed(u("https://a/"), u("http://a/x")));
  EXPECT_TRUE(subresource_allowed(u("http://a/"), u("https://a/x")));
  std::vector<tovik::url::Url> list;
  push_unique(list, u("https://a/#x"));
  push_unique(list, u("https://a/#y"));
  // Addresses differing only in fragment are distinct entries; an exact repeat is not added.
  push_unique(list, u("https://a/#x"));
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
