// The estate sweep of a large Vesk: 500 coins, built twice as the melt's sweep does, measured as
// inputs signed per second beside the raw libsecp256k1 signing rate of the same machine, the two
// timed in pairs in alternating order.
#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <array>
#include <vector>

#include "acts/melt.hpp"
#include "support/pairs.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"

using namespace vesk;

namespace {

constexpr std::size_t kCoins = 500;

const SecretKey& key() {
  static const SecretKey k = SecretKey::generate();
  return k;
}

dozez::acts::SweepPlan plan() {
  std::vector<tx::Coin> coins;
  for (std::size_t i = 0; i < kCoins; ++i) {
    tx::Coin c;
    c.outpoint.txid.fill(static_cast<std::uint8_t>(i));
    c.outpoint.txid[31] = static_cast<std::uint8_t>(i >> 8);
    c.outpoint.vout = static_cast<std::uint32_t>(i % 3);
    c.value = 10'000 + i;
    coins.push_back(c);
  }
  std::uint64_t total = 0;
  for (const auto& c : coins) total += c.value;
  const auto to = *identity::address_to_script(identity::p2pkh_address(SecretKey::generate().public_key()));
  return dozez::acts::SweepPlan{.coin_total = total, .script = to, .inscribed = true,
                                .inscription = Bytes(120, 0x61), .coins = std::move(coins), .key = key()};
}

}  // namespace

// Both passes of a 500-coin sweep against as many raw libsecp256k1 signatures of one digest
// each, nothing else. Counters: signed_per_s and ref_signed_per_s (medians), per_raw_signing
// (the median of the per-pair ratios) with its range.
static void BM_Sweep500VsRawSigning(benchmark::State& state) {
  const auto p = plan();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<unsigned char, 32> secret{};
  secret[31] = 7;
  std::array<unsigned char, 32> digest{};
  secp256k1_ecdsa_signature sig;
  constexpr double kSigned = 2 * kCoins;
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          return kSigned * 1000 / bench_support::millis_of([&] {
                   auto first = dozez::acts::build_sweep(p, 90'000, {});
                   auto second = dozez::acts::build_sweep(p, first->wire().size() + 20, {});
                   benchmark::DoNotOptimize(second);
                 });
        },
        [&] {
          return kSigned * 1000 / bench_support::millis_of([&] {
                   for (std::size_t i = 0; i < 2 * kCoins; ++i) {
                     ++digest[0];
                     digest[1] = static_cast<unsigned char>(i >> 8);
                     benchmark::DoNotOptimize(
                         secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr));
                   }
                 });
        });
  }
  secp256k1_context_destroy(ctx);
  pairs.report(state, "signed_per_s", "per_raw_signing");
}
BENCHMARK(BM_Sweep500VsRawSigning)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
