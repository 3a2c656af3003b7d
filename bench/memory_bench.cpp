// Memory log: appending, and verifying a whole log as the daemon does at every unlock, against
// the floor of one secp256k1 verification plus the two AES-GCM opens each entry needs.
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <string>

#include "vesk/crypto.hpp"
#include "vesk/memory.hpp"

using namespace vesk;

namespace {

const SecretKey& signer() {
  static const SecretKey k = SecretKey::generate();
  return k;
}

const memory::LaneKeys& keys() {
  static const memory::LaneKeys k = memory::lane_keys(as_bytes("bench secret"));
  return k;
}

// A chat-line-sized plaintext, alternating between the two lanes.
Bytes line(std::size_t i) {
  std::string s = "owner: entry " + std::to_string(i) + " - what did we talk about yesterday? ";
  s.resize(120, '.');
  return Bytes(s.begin(), s.end());
}

memory::MemoryKind kind_of(std::size_t i) {
  return i % 2 == 0 ? memory::MemoryKind::Conversation : memory::MemoryKind::Knowledge;
}

memory::MemoryLog build_log(std::size_t n) {
  memory::MemoryLog log;
  log.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = memory::append(log, keys(), signer(), kind_of(i), line(i), 1'700'000'000'000 + i);
    if (!r) std::abort();
  }
  return log;
}

const memory::MemoryLog& cached_log(std::size_t n) {
  static const memory::MemoryLog small = build_log(1'000);
  static const memory::MemoryLog large = build_log(10'000);
  return n == 1'000 ? small : large;
}

}  // namespace

static void BM_MemoryAppend(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Bytes> lines;
  for (std::size_t i = 0; i < n; ++i) lines.push_back(line(i));
  for (auto _ : state) {
    memory::MemoryLog log;
    log.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(memory::append(log, keys(), signer(), kind_of(i), lines[i], i));
    }
    benchmark::DoNotOptimize(log.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryAppend)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Full verification with both lane keys: chain, hashes, signatures and every entry opened.
static void BM_MemoryVerify(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const memory::MemoryLog& log = cached_log(n);
  const PublicKey pub = signer().public_key();
  for (auto _ : state) {
    auto r = memory::verify_chain(log, pub, &keys());
    if (!r) state.SkipWithError("log failed verification");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryVerify)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The floor per entry: one raw libsecp256k1 verification (key and signature already parsed)
// and the two AES-GCM opens (unwrap the content key, then the body).
static void BM_MemoryVerifyFloor(benchmark::State& state) {
  const memory::MemoryLog& log = cached_log(1'000);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey pk;
  const PublicKey pub = signer().public_key();
  if (secp256k1_ec_pubkey_parse(ctx, &pk, pub.compressed().data(), PublicKey::kSize) != 1) {
    std::abort();
  }
  struct Prepared {
    secp256k1_ecdsa_signature sig;
    crypto::Hash256 digest;
  };
  std::vector<Prepared> prepared;
  for (const auto& e : log) {
    Prepared p;
    if (secp256k1_ecdsa_signature_parse_der(ctx, &p.sig, e.signature.data(),
                                            e.signature.size()) != 1) {
      std::abort();
    }
    p.digest = crypto::sha256(memory::entry_hash(e));
    prepared.push_back(p);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& e = log[i];
    const auto& p = prepared[i];
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &p.sig, p.digest.data(), &pk));
    const auto& lane_key =
        e.header.lane == memory::MemoryLane::Sealed ? *keys().sealed : keys().conveyable;
    auto content_key = crypto::aes256gcm_open(lane_key.view(), e.key_nonce, e.wrapped_key);
    benchmark::DoNotOptimize(crypto::aes256gcm_open(*content_key, e.body_nonce, e.ciphertext));
    i = (i + 1) % log.size();
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryVerifyFloor);
