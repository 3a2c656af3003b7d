// Linked into every benchmark program: the CPU's model name goes into the benchmark context, so
// that each run prints it once at its head ("cpu_model: ...", and in the JSON output's context)
// and no figure is read apart from the machine it was measured on.
#include "cpu_model.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace bench_support {

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) break;
    const auto start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string("unknown") : line.substr(start);
  }
  return "unknown";
}

}  // namespace bench_support

namespace {

// Before main: benchmark_main's main prints the context as the run starts.
[[maybe_unused]] const bool registered = (benchmark::AddCustomContext("cpu_model", bench_support::cpu_model()), true);

}  // namespace
