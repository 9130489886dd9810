#pragma once
// The link and meta tag scanner: finds a page's stylesheets, touch icons, Open Graph images and
// icons in its markup without an HTML parser. Pure; never fails (unreadable markup yields less).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/url.hpp"

namespace tovik::site_fetch {

struct Tag {
  std::string name;   // "link" or "meta"
  std::string attrs;  // raw attribute text up to the tag's end
  // The decoded value of the first attribute named `wanted` (lower case); "" when written without "=".
  std::optional<std::string> attr(std::string_view wanted) const;
};

struct Subresources {
  std::vector<url::Url> stylesheets;
  std::vector<url::Url> images;  // touch icons and Open Graph images, then icons
};

inline constexpr std::size_t kMaxTags = 20000;
inline constexpr std::size_t kTagLookahead = 8193;
inline constexpr std::size_t kMaxReference = 2048;

// The first pass alone: the kept link and meta tags in document order.
std::vector<Tag> collect_tags(std::string_view html);
Subresources scan_subresources(std::string_view html, const url::Url& base);

bool is_http(const url::Url& address);
bool subresource_allowed(const url::Url& base, const url::Url& target);
// Appends unless an entry with the same serialisation is already there.
void push_unique(std::vector<url::Url>& list, url::Url address);

}  // namespace tovik::site_fetch
