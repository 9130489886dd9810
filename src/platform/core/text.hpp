#pragma once
// Small text helpers shared by several modules.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::text {

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view bytes);
// "%XX" (either case) becomes the byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The keys a request path of the built-in web application may name, in the order they are tried:
// the path itself (percent-decoded, lossy UTF-8, one trailing "/" dropped, "" meaning index.html),
// then with ".html", then as a folder's "/index.html", and last the application's "/index.html".
std::array<std::string, 4> asset_key_candidates(std::string_view request_path);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tovik::text
