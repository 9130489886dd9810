#include "reword/watermark.hpp"

namespace tovik::reword {

void apply_watermark(std::span<float> scores, std::uint32_t prev) {
  const std::uint32_t seed = watermark_hash(prev ^ kWatermarkKey);
  const auto bias = [seed](std::size_t t) {
    return watermark_hash(seed ^ static_cast<std::uint32_t>(t)) < kGreenThreshold ? kGreenBias : 0.0f;
  };
  // Blocks of eight without a branch: the compiler runs each block as vector operations, which
  // makes this pass several times faster at vocabulary sizes.
  float* s = scores.data();
  const std::size_t n = scores.size();
  std::size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    for (std::size_t j = 0; j < 8; ++j) s[t + j] += bias(t + j);
  }
  for (; t < n; ++t) s[t] += bias(t);
}

}  // namespace tovik::reword
