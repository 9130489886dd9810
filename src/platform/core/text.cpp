/*
 * Percent coding and UTF-8 checking for request paths: asset_key_candidates percent-decodes a
 * path, repairs it with utf8_lossy and expands it into lookup keys, while utf8_lossy and
 * is_valid_utf8 share one sequence scanner.
 */
#include "platform/core/text.hpp"

#include "platform/core/unicode.hpp"

namespace tovik::text {

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space becomes %20 and byte 0xC3 becomes %C3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the %, so a trailing "%4" or a pair like "%zz" is copied as it
    // is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::array<std::string, 4> asset_key_candidates(std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Decoding may produce invalid UTF-8, hence the lossy pass; e.g. "/docs/" gives path "docs" and
  // keys /docs, /docs.html, /docs/index.html, /index.html.
  std::string path = utf8_lossy(percent_decode(p));
  if (path.empty()) {
    // "" and "/" both land here, so the first key is /index.html.
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 with `consumed` set to the length of the maximal
// invalid subpart (at least 1), following the Unicode "substitution of maximal subparts" practice.
std::size_t next_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80 to 0xC1 and those above 0xF4 start no valid sequence and count as a one-byte
  // invalid subpart.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // A narrower range for the second byte rejects overlong forms after E0 and UTF-16 surrogates
    // after ED.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // Likewise, F0 rejects overlong forms and F4 rejects anything above U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      consumed = j - i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      // consumed counts the lead byte and the continuation bytes accepted so far: E2 82 41 gives
      // consumed 2, so one U+FFFD, then A.
      consumed = j - i;
      return 0;
    }
  }
  return static_cast<std::size_t>(need) + 1;
}
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    if (const std::size_t n = next_sequence(bytes, i, consumed); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += consumed;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  // An empty input is valid.
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t n = next_sequence(bytes, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}


}  // namespace tovik::text
