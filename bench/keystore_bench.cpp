// Sealing and opening with the costs new keystore files are written with (Argon2id over 64 MiB,
// three passes, one lane): the least time any unlock of the vault can take. Opening stands
// beside its reference in the same run: one plain argon2id_hash_raw call with the same costs,
// which takes its 64 MiB fresh from malloc and pays a page fault for every page of it.
#include <argon2.h>
#include <benchmark/benchmark.h>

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

static void BM_Argon2idPlainCall(benchmark::State& state) {
  const auto salt = crypto::random_array<keystore::kSaltSize>();
  const keystore::KdfParams k = keystore::kDefaultKdf;
  ByteArray<keystore::kKeySize> key;
  for (auto _ : state) {
    if (argon2id_hash_raw(k.t_cost, k.m_cost, k.p_cost, passphrase().data(), passphrase().size(),
                          salt.data(), salt.size(), key.data(), key.size()) != ARGON2_OK) {
      state.SkipWithError("argon2id_hash_raw failed");
    }
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2idPlainCall)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
