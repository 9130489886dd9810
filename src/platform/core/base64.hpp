#pragma once
// Standard-alphabet Base64 with "=" padding, the form every wire of the program uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::base64 {

std::string encode(const void* data, std::size_t size);
inline std::string encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }
inline std::string encode(const std::vector<std::uint8_t>& bytes) { return encode(bytes.data(), bytes.size()); }

// Strict decoding: padding required, no white space; absent on any other input.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace tovik::base64
