#pragma once
// The green-list watermark of generated text. These five values are shared with the page's
// watermark detector, which must use exactly the same ones; they are defined here and nowhere else.
#include <cstdint>
#include <span>

namespace tovik::reword {

inline constexpr std::uint32_t kWatermarkKey = 0x5EB0C1D3u;
// An id is green when its hash is below this: half of the vocabulary.
inline constexpr std::uint32_t kGreenThreshold = 0x80000000u;
inline constexpr float kGreenBias = 2.0f;
inline constexpr std::uint32_t kHashMultiplier1 = 0x7FEB352Du;
inline constexpr std::uint32_t kHashMultiplier2 = 0x846CA68Bu;

// A 32-bit xorshift-multiply hash (wrap-around arithmetic).
constexpr std::uint32_t watermark_hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= kHashMultiplier1;
  x ^= x >> 15;
  x *= kHashMultiplier2;
  x ^= x >> 15;
  return x;
}

// Adds the green bias to the score of every green id; the green list depends on the previous id.
void apply_watermark(std::span<float> scores, std::uint32_t prev);

}  // namespace tovik::reword
