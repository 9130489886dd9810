#pragma once
// Timing helpers shared by the C++ benchmarks: medians of repeated runs, in microseconds.
#include <algorithm>
#include <chrono>
#include <vector>

namespace tovik::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of `runs` calls of `f`.
template <class F>
double time_us(F&& f, int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(samples);
}

}  // namespace tovik::bench
