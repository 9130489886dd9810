/*
 * Finds stylesheet and image references in HTML markup without building a tree. collect_tags walks
 * the text once and keeps only link and meta tags with their raw attribute text; Tag::attr parses
 * that text on demand for one attribute. scan_subresources sorts tags by rel tokens or meta key,
 * resolves references against the base, removes duplicates, puts icons after the other images and
 * drops references that fail subresource_allowed.
 */
#include "site_fetch/scanner.hpp"

#include <cstring>

#include "platform/core/unicode.hpp"

namespace tovik::site_fetch {

namespace {

constexpr bool is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-';
}
// Only these five bytes count as whitespace; other Unicode space is treated as part of a name or
// value.
constexpr bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// ASCII-only case folding, so the bytes of multi-byte characters pass through unchanged.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Scans left to right without rescanning inserted text, so one call turns "&amp;amp;" into
// "&amp;".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string decode_entities(std::string_view value) {
  std::string s(value);
  if (s.find('&') == std::string::npos) return s;
  // In this order, each over the whole result of the one before.
  replace_all(s, "&amp;", "&");
  replace_all(s, "&#38;", "&");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&apos;", "'");
  return s;
}

}  // namespace

std::optional<std::string> Tag::attr(std::string_view wanted) const {
  const std::string_view s = attrs;
  const std::size_t n = s.size();
  std::size_t p = 0;
  const auto skip_ws = [&] {
    while (p < n && is_ws(static_cast<unsigned char>(s[p]))) ++p;
  };
  while (true) {
    skip_ws();
    if (p >= n) return std::nullopt;
    const std::size_t name_start = p;
    while (p < n && !is_ws(static_cast<unsigned char>(s[p])) && s[p] != '/' && s[p] != '=' && s[p] != '>') ++p;
    // A stray '/', '=' or '>' with no name before it is stepped over one byte at a time.
    if (p == name_start) {
      ++p;
      continue;
    }
    const std::string_view name = s.substr(name_start, p - name_start);
    skip_ws();
    std::string_view value;
    // An attribute without '=' keeps the empty value, so attr returns "" for it rather than
    // nothing.
    if (p < n && s[p] == '=') {
      ++p;
      skip_ws();
      if (p < n && (s[p] == '"' || s[p] == '\'')) {
        const char q = s[p++];
        // An unclosed quote makes the value run to the end of the attribute text.
        const auto close = s.find(q, p);
        value = s.substr(p, close == std::string_view::npos ? std::string_view::npos : close - p);
        p = close == std::string_view::npos ? n : close + 1;
      } else {
        // An unquoted value ends only at whitespace, so in "href=a.png/" the '/' stays part of the
        // value.
        const std::size_t v = p;
        while (p < n && !is_ws(static_cast<unsigned char>(s[p]))) ++p;
        value = s.substr(v, p - v);
      }
    }
    // Only the stored name is lowered, so wanted must already be lower case; the first match wins
    // when an attribute repeats.
    if (name.size() == wanted.size()) {
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(name[i]) == wanted[i];
      if (same) return decode_entities(value);
    }
  }
}

std::vector<Tag> collect_tags(std::string_view html) {
  std::vector<Tag> tags;
  const std::size_t n = html.size();
  const char* data = html.data();
  std::size_t pos = 0, count = 0;
  while (pos < n) {
    const void* lt = std::memchr(data + pos, '<', n - pos);
    if (lt == nullptr) break;
    const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(lt) - data);
    std::size_t name_end = open + 1;
    while (name_end < n && is_name_byte(static_cast<unsigned char>(data[name_end]))) ++name_end;
    // A '<' not followed by a name byte, as in "</link", "<!--" or "a < b", is not a tag; the scan
    // resumes one byte later.
    if (name_end == open + 1) {
      pos = open + 1;
      continue;
    }
    std::size_t end;
    if (name_end >= n) {
      end = n;
    } else {
      // '>' inside quotes is ignored, and the search stops after kTagLookahead bytes, where the
      // tag then ends. "<link rel=icon href=a.png>" gives name_end 5, end 25 and attrs " rel=icon
      // href=a.png".
      const std::size_t limit = std::min(n, name_end + kTagLookahead);
      end = limit;
      char quote = 0;
      for (std::size_t i = name_end; i < limit; ++i) {
        const char c = data[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          end = i;
          break;
        }
      }
    }
    const std::size_t name_len = name_end - open - 1;
    // Names match case-insensitively and must be exactly four bytes, so "<LINK" counts and
    // "<linked" does not.
    if (name_len == 4) {
      const char a = lower(data[open + 1]), b = lower(data[open + 2]), c = lower(data[open + 3]), d = lower(data[open + 4]);
      const bool link = a == 'l' && b == 'i' && c == 'n' && d == 'k';
      const bool meta = a == 'm' && b == 'e' && c == 't' && d == 'a';
      if (link || meta) {
        Tag t;
        t.name = link ? "link" : "meta";
        // A cut inside a multi-byte character (possible at the lookahead limit) leaves no attributes.
        const bool cut = end < n && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80;
        if (!cut) t.attrs.assign(data + name_end, end - name_end);
        tags.push_back(std::move(t));
      }
    }
    // Every named tag counts toward kMaxTags, not only the kept ones.
    if (++count == kMaxTags) break;
    // Resuming after the '>' means a '<' inside a quoted value is never read as a new tag.
    pos = end + 1;
  }
  return tags;
}

bool is_http(const url::Url& address) {
  const auto s = address.scheme();
  return (s == "http" || s == "https") && address.has_host();
}

bool subresource_allowed(const url::Url& base, const url::Url& target) {
  if (!is_http(target)) return false;
  // Only an https page loading an http reference is refused.
  return !(base.scheme() == "https" && target.scheme() == "http");
}

void push_unique(std::vector<url::Url>& list, url::Url address) {
  for (const auto& u : list)
    if (u.href() == address.href()) return;
  list.push_back(std::move(address));
}

Subresources scan_subresources(std::string_view html, const url::Url& base) {
  std::vector<url::Url> stylesheets, primary, icons;
  const auto add = [&base](std::vector<url::Url>& list, std::string_view candidate) {
    const auto trimmed = unicode::trim_white_space(candidate);
    // Empty references, fragment-only ones such as "#top", and ones over kMaxReference bytes are
    // ignored; references that do not parse against base are dropped.
    if (trimmed.empty() || trimmed.size() > kMaxReference || trimmed.front() == '#') return;
    if (auto u = url::parse(trimmed, &base)) push_unique(list, std::move(*u));
  };
  for (const auto& tag : collect_tags(html)) {
    if (tag.name == "link") {
      const auto href = tag.attr("href");
      if (!href) continue;
      const auto rel = ascii_lower(tag.attr("rel").value_or(""));
      bool sheet = false, touch = false, icon = false;
      for (const auto token : unicode::split_white_space(rel)) {
        // The three kinds are ranked: stylesheet over touch icon over icon, so rel="stylesheet
        // icon" is taken only as a stylesheet.
        sheet = sheet || token == "stylesheet";
        touch = touch || token == "apple-touch-icon" || token == "apple-touch-icon-precomposed";
        icon = icon || token == "icon" || token == "mask-icon" || token == "fluid-icon";
      }
      if (sheet) add(stylesheets, *href);
      else if (touch) add(primary, *href);
      else if (icon) add(icons, *href);
    } else {
      // The key comes from the first of name, property and itemprop that is present, so a tag with
      // name="x" and property="og:image" is skipped.
      auto key = tag.attr("name");
      if (!key) key = tag.attr("property");
      if (!key) key = tag.attr("itemprop");
      if (!key) continue;
      const auto k = ascii_lower(unicode::trim_white_space(*key));
      if (k != "og:image" && k != "og:image:url") continue;
      if (const auto content = tag.attr("content")) add(primary, *content);
    }
  }
  // An icon already listed as a touch or Open Graph image is not added twice.
  for (auto& i : icons) push_unique(primary, std::move(i));
  Subresources out;
  for (auto& u : stylesheets)
    if (subresource_allowed(base, u)) out.stylesheets.push_back(std::move(u));
  for (auto& u : primary)
    if (subresource_allowed(base, u)) out.images.push_back(std::move(u));
  return out;
}

}  // namespace tovik::site_fetch
