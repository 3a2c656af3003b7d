/*
 * Times three operations on one public key, generated on first use and shared by the benchmarks:
 * encoding it as a P2PKH address, turning such an address into a script, and hashing the key's
 * bytes.
 */
#include <benchmark/benchmark.h>

#include "vesk/identity.hpp"

using namespace vesk;

namespace {
const PublicKey& key() {
  static const PublicKey k = SecretKey::generate().public_key();
  return k;
}
}  // namespace

static void BM_AddressEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(identity::p2pkh_address(key()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressEncode);

static void BM_AddressDecode(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  const std::string addr = identity::p2pkh_address(key());
  for (auto _ : state) benchmark::DoNotOptimize(identity::address_to_script(addr));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressDecode);

static void BM_Hash160(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(identity::hash160(key().view()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hash160);
