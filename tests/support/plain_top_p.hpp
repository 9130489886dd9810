// The sampler written out the obvious way (every probability, a comparison sort of every id, equal
// ones in id order, zero last): the reference the program's top-p draw must agree with, in the
// tests and in the benchmark alike.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tovik::reference {

inline std::uint32_t plain_top_p(const std::vector<float>& scores, float temperature, float top_p, float u) {
  const float t = temperature > 0.001f ? temperature : 0.001f;
  float m = -INFINITY;
  for (const float s : scores) m = s > m ? s : m;
  std::vector<float> probs(scores.size());
  float z = 0.0f;
  for (std::size_t i = 0; i < scores.size(); ++i) z += probs[i] = std::exp((scores[i] - m) / t);
  for (auto& p : probs) p /= z;
  std::vector<std::uint32_t> order(scores.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&probs](std::uint32_t a, std::uint32_t b) {
    return (probs[a] > 0 ? probs[a] : 0) > (probs[b] > 0 ? probs[b] : 0);
  });
  std::size_t k = 0;
  float total = 0.0f;
  while (k < order.size()) {
    total += probs[order[k++]];
    if (total >= top_p) break;
  }
  if (!(total >= FLT_MIN)) total = FLT_MIN;
  float r = u * total;
  if (!(r < total)) r = std::nextafter(total, 0.0f);
  for (std::size_t i = 0; i < k; ++i) {
    if (r < probs[order[i]]) return order[i];
    r -= probs[order[i]];
  }
  return order[0];
}

}  // namespace tovik::reference
