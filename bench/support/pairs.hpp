#pragma once
// Timings taken in pairs: each round runs the measured work and its reference back to back, so
// that their ratio holds on a machine busy with other work. The figures are medians, the ratio
// the median of the rounds' own ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench_support {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

template <class F>
double millis_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Pairs {
  std::vector<double> ours;
  std::vector<double> reference;

  void add(double ours_value, double reference_value) {
    ours.push_back(ours_value);
    reference.push_back(reference_value);
  }

  std::vector<double> ratios() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size(); ++i) out.push_back(ours[i] / reference[i]);
    return out;
  }

  // "<name>", "ref_<name>" (medians) and "<ratio_name>" (median of the per-pair ratios).
  void report(benchmark::State& state, const std::string& name, const std::string& ratio_name) const {
    state.counters[name] = median(ours);
    state.counters["ref_" + name] = median(reference);
    state.counters[ratio_name] = median(ratios());
  }
};

}  // namespace bench_support
