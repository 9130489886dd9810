/*
 * Builds a file URL from a path's bytes. The path is split at "/", and empty and "." components
 * are skipped. Each remaining component follows a "/", with a byte percent-encoded when it is a
 * control byte, non-ASCII, in the fixed set or in also_encode.
 */
#include "desktop_integration/exports/file_uri.hpp"

namespace tovik::desktop_integration {
namespace {

bool needs_encoding(unsigned char c, std::string_view also_encode) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '%': case '/': case '<': case '>': case '?':
    case '\\': case '`': case '{': case '}':
      return true;
    default:
      return also_encode.find(static_cast<char>(c)) != std::string_view::npos;
  }
}

}  // namespace

std::string file_uri(std::string_view path, std::string_view also_encode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  std::size_t start = 0;
  bool any = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    any = true;
    out += '/';
    for (const char ch : component) {
      const auto c = static_cast<unsigned char>(ch);
      if (needs_encoding(c, also_encode)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += ch;
      }
    }
  }
  if (!any) out += '/';
  return out;
}

}  // namespace tovik::desktop_integration
