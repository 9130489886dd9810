#pragma once
// Small text helpers shared by several modules.
#include <string>
#include <string_view>

namespace tovik::text {

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Removes White_Space characters from both ends of UTF-8 text (invalid bytes are never trimmed).
std::string_view trim(std::string_view text);

}  // namespace tovik::text
