/*
 * Measures hashing, signing, serializing and parsing on one fixed shape of transaction, with two
 * inputs and three outputs. Each benchmark builds and signs its transaction before the timed loop,
 * so the loop holds a single operation on unchanged input. One key, made on first use and kept for
 * the process, signs the inputs and owns the plain scripts.
 */
#include <benchmark/benchmark.h>

#include "vesk/identity.hpp"
#include "vesk/tx.hpp"

using namespace vesk;

namespace {

// The static local is built once, so scripts and signatures made at different times agree on the
// key.
const SecretKey& key() {
  static const SecretKey k = SecretKey::generate();
  return k;
}

Bytes own_script() { return tx::p2pkh_script(identity::hash160(key().public_key().compressed())); }

tx::TokenData state_nft() {
  tx::TokenData t;
  t.category.fill(0xc0);
  t.capability = tx::NftCapability::Mutable;
  t.commitment.assign(59, 0x42);
  return t;
}

// A typical act: the covenant coin and a fee coin in, the new covenant coin, a memo and change
// out, both inputs signed.
tx::Transaction typical_transaction() {
  tx::Transaction t;
  tx::Outpoint a, b;
  a.txid.fill(0x11);
  b.txid.fill(0x22);
  b.vout = 1;
  t.inputs.push_back({a, {}, tx::kDefaultSequence});
  t.inputs.push_back({b, {}, tx::kDefaultSequence});
  // A P2SH32 output holds a 32-byte hash, so the 507-byte script adds nothing to the transaction's
  // size.
  t.outputs.push_back({1000, state_nft(), tx::p2sh32_script(Bytes(507, 0x51))});
  t.outputs.push_back({0, std::nullopt, tx::op_return_script(Bytes(80, 0x61))});
  t.outputs.push_back({48000, std::nullopt, own_script()});
  const tx::SpentOutput spent{own_script(), 50000, std::nullopt};
  // Signing waits until the inputs and outputs are complete, since each digest is taken over t.
  // Unlocking scripts are not part of a digest, so filling input 0 leaves input 1's unaffected.
  for (std::size_t i = 0; i < t.inputs.size(); ++i) {
    auto sig = tx::sign_input(key(), tx::sighash(t, i, spent));
    t.inputs[i].script_sig = tx::p2pkh_unlock(*sig, key().public_key());
  }
  return t;
}

}  // namespace

static void BM_TxSighash(benchmark::State& state) {
  const tx::Transaction t = typical_transaction();
  // Carries a token, unlike the outputs signed against above, so sighash is handed token data too.
  const tx::SpentOutput spent{own_script(), 50000, state_nft()};
  for (auto _ : state) benchmark::DoNotOptimize(tx::sighash(t, 0, spent));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxSighash);

static void BM_TxSignInput(benchmark::State& state) {
  const tx::Transaction t = typical_transaction();
  // Computed once, outside the loop, so only the signing is timed.
  const auto digest = tx::sighash(t, 0, {own_script(), 50000, std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(tx::sign_input(key(), digest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxSignInput);

static void BM_TxSerialize(benchmark::State& state) {
  const tx::Transaction t = typical_transaction();
  for (auto _ : state) benchmark::DoNotOptimize(tx::serialize(t));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxSerialize);

static void BM_TxParse(benchmark::State& state) {
  const Bytes raw = tx::serialize(typical_transaction());
  for (auto _ : state) benchmark::DoNotOptimize(tx::parse(raw));
  state.SetItemsProcessed(state.iterations());
  // Each iteration parses the whole of raw, so the byte rate is its length times the iterations.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_TxParse);

static void BM_TxId(benchmark::State& state) {
  const tx::Transaction t = typical_transaction();
  for (auto _ : state) benchmark::DoNotOptimize(tx::txid(t));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxId);
