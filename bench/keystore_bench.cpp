// Sealing and opening with the costs new keystore files are written with (Argon2id over 64 MiB,
// three passes, one lane): the least time any unlock of the vault can take. Opening is timed in
// pairs with its reference, in alternating order: one plain argon2id_hash_raw call with the same
// costs, which takes its 64 MiB fresh from malloc and pays a page fault for every page of it.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include "support/pairs.hpp"
#include "vesk/crypto.hpp"
#include "vesk/keystore.hpp"

using namespace vesk;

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

// Counters: open_ms and ref_open_ms (medians), per_plain_call (the median of the per-pair
// ratios) with its range.
static void BM_KeystoreOpenVsPlainCall(benchmark::State& state) {
  const auto file = keystore::encrypt(passphrase(), payload());
  if (!file) {
    state.SkipWithError("encrypt failed");
    return;
  }
  const auto salt = crypto::random_array<keystore::kSaltSize>();
  const keystore::KdfParams k = keystore::kDefaultKdf;
  ByteArray<keystore::kKeySize> key;
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.time(
        [&] {
          auto opened = keystore::decrypt(passphrase(), *file);
          if (!opened) state.SkipWithError("decrypt failed");
          benchmark::DoNotOptimize(opened);
        },
        [&] {
          if (argon2id_hash_raw(k.t_cost, k.m_cost, k.p_cost, passphrase().data(), passphrase().size(),
                                salt.data(), salt.size(), key.data(), key.size()) != ARGON2_OK) {
            state.SkipWithError("argon2id_hash_raw failed");
          }
          benchmark::DoNotOptimize(key);
        });
  }
  pairs.report(state, "open_ms", "per_plain_call");
}
BENCHMARK(BM_KeystoreOpenVsPlainCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
