#pragma once
// Unicode text rules shared by the modules that handle free text: the White_Space property
// (trimming, splitting) and the full, language-independent lower-case mapping.
#include <string>
#include <string_view>
#include <vector>

namespace tovik::unicode {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end. Invalid UTF-8 is left as it is.
std::string_view trim_white_space(std::string_view text);

// The non-empty pieces between runs of White_Space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// The first `count` code points of UTF-8 text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

// Unicode default (locale-independent) full lower-casing: one character may become several
// (U+0130 becomes "i" and U+0307) and a word-final capital sigma becomes U+03C2. The process's
// locale never changes the outcome. Invalid UTF-8 sequences become U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace tovik::unicode
