#include <benchmark/benchmark.h>

#include "vesk/keystore.hpp"

using namespace vesk;

// Sealing and opening with the costs new keystore files are written with (Argon2id over 64 MiB,
// three passes, one lane): the least time any unlock of the vault can take.
namespace {
const Bytes& passphrase() {
  static const Bytes p = [] {
    auto v = as_bytes("correct horse battery staple");
    return Bytes(v.begin(), v.end());
  }();
  return p;
}
const Bytes& payload() {
  static const Bytes p(200, 0x61);
  return p;
}
}  // namespace

static void BM_KeystoreSeal(benchmark::State& state) {
  for (auto _ : state) {
    auto file = keystore::encrypt(passphrase(), payload());
    if (!file) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeystoreSeal)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

static void BM_KeystoreOpen(benchmark::State& state) {
  const auto file = keystore::encrypt(passphrase(), payload());
  if (!file) {
    state.SkipWithError("encrypt failed");
    return;
  }
  for (auto _ : state) {
    auto opened = keystore::decrypt(passphrase(), *file);
    if (!opened) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeystoreOpen)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
