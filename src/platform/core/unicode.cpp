#include "platform/core/unicode.hpp"

#include <algorithm>

#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace tovik::unicode {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Decodes the code point at `i` and moves `i` past it; a malformed sequence decodes as a
// negative value and is never white space.
UChar32 next(std::string_view s, std::size_t& i) {
  UChar32 c;
  const auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool white_at(UChar32 c) { return c >= 0 && is_white_space(static_cast<char32_t>(c)); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Only the ends are decoded (forwards from the start, backwards from the end), so trimming a
  // long text costs what its white space costs.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!white_at(next(text, i))) break;
    begin = i;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto end = static_cast<int32_t>(text.size());
  while (end > static_cast<int32_t>(begin)) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(bytes, static_cast<int32_t>(begin), i, c);
    if (!white_at(c)) break;
    end = i;
  }
  return text.substr(begin, static_cast<std::size_t>(end) - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool white = white_at(next(text, i));
    if (white && in_piece) pieces.push_back(text.substr(start, at - start));
    if (!white && !in_piece) start = at;
    in_piece = !white;
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next(text, i);
  return text.substr(0, i);
}

std::string to_lower(std::string_view text) {
  if (text.empty()) return {};
  // ASCII text (most catalogue texts and typed terms) lower-cases byte by byte: in the default
  // mapping only A-Z change there, and nothing maps into or out of ASCII from it.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // UTF-8 → UTF-16 → lower-case → UTF-8; the root locale ("") keeps the mapping language-independent.
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  std::u16string in(text.size(), u'\0');
  u_strFromUTF8WithSub(in.data(), static_cast<int32_t>(in.size()), &len16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  in.resize(static_cast<std::size_t>(len16));
  std::u16string lower(in.size() + in.size() / 2 + 4, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), in.data(),
                                   static_cast<int32_t>(in.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lower.resize(static_cast<std::size_t>(n));
    break;
  }
  std::string out(lower.size() * 3, '\0');
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, lower.data(), static_cast<int32_t>(lower.size()),
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

}  // namespace tovik::unicode
