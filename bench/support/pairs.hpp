#pragma once
// Timings taken in pairs: each round runs the measured work and its reference back to back, so
// that their ratio holds on a machine busy with other work. The order alternates: even rounds run
// ours first, odd rounds the reference first, so that neither side always runs second (on caches
// the other has warmed, or on a core another process has just left). The figures are medians;
// the ratio is the median of the rounds' own ratios, given with its range.
//
// Every benchmark program also names the CPU it ran on (support/cpu_model.cpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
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

// Runs the two sides of round `round` in its order: `ours` first when the round is even, the
// reference first when it is odd.
template <class Ours, class Reference>
void in_turn(std::size_t round, Ours&& ours, Reference&& reference) {
  if (round % 2 == 0) {
    std::forward<Ours>(ours)();
    std::forward<Reference>(reference)();
  } else {
    std::forward<Reference>(reference)();
    std::forward<Ours>(ours)();
  }
}

struct Pairs {
  std::vector<double> ours;
  std::vector<double> reference;

  std::size_t size() const { return ours.size(); }

  void add(double ours_value, double reference_value) {
    ours.push_back(ours_value);
    reference.push_back(reference_value);
  }

  // One round: each side is run in the round's order and returns its own figure (a time, a
  // rate), which is kept as the pair.
  template <class Ours, class Reference>
  void take(Ours&& ours_figure, Reference&& reference_figure) {
    double o = 0, r = 0;
    in_turn(size(), [&] { o = ours_figure(); }, [&] { r = reference_figure(); });
    add(o, r);
  }

  // One round of wall-clock milliseconds: each side's work timed, in the round's order.
  template <class Ours, class Reference>
  void time(Ours&& ours_work, Reference&& reference_work) {
    take([&] { return millis_of(ours_work); }, [&] { return millis_of(reference_work); });
  }

  std::vector<double> ratios() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size(); ++i) out.push_back(ours[i] / reference[i]);
    return out;
  }

  // Counters "<name>" and "ref_<name>" (the medians of each side), "<ratio_name>" (the median
  // of the per-pair ratios ours / reference), "<ratio_name>_min" and "<ratio_name>_max" (their
  // range) and "pairs" (how many rounds).
  void report(benchmark::State& state, const std::string& name, const std::string& ratio_name) const {
    const std::vector<double> r = ratios();
    state.counters[name] = median(ours);
    state.counters["ref_" + name] = median(reference);
    state.counters[ratio_name] = median(r);
    state.counters[ratio_name + "_min"] = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
    state.counters[ratio_name + "_max"] = r.empty() ? 0 : *std::max_element(r.begin(), r.end());
    state.counters["pairs"] = static_cast<double>(r.size());
  }
};

}  // namespace bench_support
