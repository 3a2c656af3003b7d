// Memory log: appending, and verifying a whole log of 10,000 entries as the daemon does when it
// opens a Vesk, on one thread (the core's verify_chain) and on every CPU it may use (the
// daemon's ranged verification), each beside its reference in the same run: a bare loop of the
// work no verification can skip (one libsecp256k1 verify over a parsed key and signature, and
// the two AES-GCM opens of each entry straight through OpenSSL), on one thread, split over every
// CPU in fixed slices, and taken in the daemon's own ranges by every CPU. Each verification is
// timed in pairs with its reference, in alternating order; over_bare is the median of the
// per-pair ratios of verification's time to the reference's (how close it comes), with its range.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <secp256k1.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/parallel.hpp"
#include "support/memory_logs.hpp"
#include "support/pairs.hpp"
#include "vesk/crypto.hpp"
#include "vesk/memory.hpp"
#include "world/verify_memory.hpp"

using namespace vesk;

namespace {

constexpr std::size_t kLogSize = 10'000;

using bench_support::log_lanes;
using bench_support::log_signer;

// A chat-line-sized plaintext, alternating between the two lanes.
std::string line(std::size_t i) {
  std::string s = "owner: entry " + std::to_string(i) + " - what did we talk about yesterday? ";
  s.resize(120, '.');
  return s;
}

memory::MemoryKind kind_of(std::size_t i) {
  return i % 2 == 0 ? memory::MemoryKind::Conversation : memory::MemoryKind::Knowledge;
}

const memory::MemoryLog& large_log() {
  static const memory::MemoryLog log = bench_support::build_log(
      kLogSize, [](std::size_t i) { return std::pair(kind_of(i), line(i)); });
  return log;
}

// What the bare loop starts from: the key and every signature already parsed, every digest
// already computed.
struct Prepared {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey key;
  struct Entry {
    secp256k1_ecdsa_signature sig;
    crypto::Hash256 digest;
  };
  std::vector<Entry> entries;

  Prepared() {
    const PublicKey pub = log_signer().public_key();
    if (secp256k1_ec_pubkey_parse(ctx, &key, pub.compressed().data(), PublicKey::kSize) != 1) {
      std::abort();
    }
    for (const auto& e : large_log()) {
      Entry p;
      if (secp256k1_ecdsa_signature_parse_der(ctx, &p.sig, e.signature.data(),
                                              e.signature.size()) != 1) {
        std::abort();
      }
      p.digest = crypto::sha256(memory::entry_hash(e));
      entries.push_back(p);
    }
  }
};

const Prepared& prepared() {
  static const Prepared p;
  return p;
}

// One AES-256-GCM open straight through OpenSSL, on a context the thread set up once: the
// content key unwrapped, or the body opened, into `out`.
bool bare_open(EVP_CIPHER_CTX* ctx, ByteView key, ByteView nonce, ByteView sealed,
               std::uint8_t* out) {
  const int body = static_cast<int>(sealed.size() - crypto::kGcmTagSize);
  int len = 0;
  int last = 0;
  return EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(ctx, out, &len, sealed.data(), body) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(crypto::kGcmTagSize),
                             const_cast<std::uint8_t*>(sealed.data() + body)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + len, &last) == 1;
}

// The bare loop over the ranges of `range` entries that `next` hands out, as the daemon's
// ranged verification takes them: how many passed.
std::size_t bare_loop(std::size_t begin, std::size_t end);
std::size_t bare_ranges(std::atomic<std::size_t>& next, std::size_t range) {
  const std::size_t n = large_log().size();
  std::size_t passed = 0;
  for (;;) {
    const std::size_t begin = next.fetch_add(range);
    if (begin >= n) return passed;
    passed += bare_loop(begin, std::min(n, begin + range));
  }
}

// The bare loop over entries [begin, end): how many passed, so that nothing is optimised away.
std::size_t bare_loop(std::size_t begin, std::size_t end) {
  const Prepared& p = prepared();
  const memory::MemoryLog& log = large_log();
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (gcm == nullptr || ctx == nullptr ||
      EVP_DecryptInit_ex2(ctx, gcm, nullptr, nullptr, nullptr) != 1) {
    std::abort();
  }
  std::vector<std::uint8_t> content_key(crypto::kGcmKeySize);
  std::vector<std::uint8_t> body(4096);
  std::size_t passed = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const auto& e = log[i];
    const bool verified =
        secp256k1_ecdsa_verify(p.ctx, &p.entries[i].sig, p.entries[i].digest.data(), &p.key) == 1;
    const auto& lane_key =
        e.header.lane == memory::MemoryLane::Sealed ? *log_lanes().sealed : log_lanes().conveyable;
    const bool opened =
        e.ciphertext.size() <= body.size() + crypto::kGcmTagSize &&
        bare_open(ctx, lane_key.view(), e.key_nonce, e.wrapped_key, content_key.data()) &&
        bare_open(ctx, content_key, e.body_nonce, e.ciphertext, body.data());
    passed += verified && opened;
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  return passed;
}

}  // namespace

static void BM_MemoryAppend(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) lines.push_back(line(i));
  for (auto _ : state) {
    memory::MemoryLog log;
    log.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(
          memory::append(log, log_lanes(), log_signer(), kind_of(i), as_bytes(lines[i]), i));
    }
    benchmark::DoNotOptimize(log.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryAppend)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

namespace {

// Full verification with both lane keys: chain, hashes, signatures and every entry opened. One
// thread is the core's verify_chain; more is the daemon's ranged verification.
bool verify_once(unsigned threads) {
  const memory::MemoryLog& log = large_log();
  const PublicKey pub = log_signer().public_key();
  auto r = threads == 1 ? memory::verify_chain(log, pub, &log_lanes())
                        : dozez::world::verify_memory(log, pub, &log_lanes(), threads);
  benchmark::DoNotOptimize(r);
  return r.has_value();
}

// The bare loop on `threads` threads, each taking an equal slice of the log: how many passed.
std::size_t bare_slices(std::size_t threads) {
  const std::size_t n = large_log().size();
  std::vector<std::size_t> passed(threads);
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      workers.emplace_back([&, t] { passed[t] = bare_loop(t * n / threads, (t + 1) * n / threads); });
    }
    passed[0] = bare_loop(0, n / threads);
  }
  std::size_t total = 0;
  for (const std::size_t p : passed) total += p;
  return total;
}

// The bare loop on `threads` threads taking ranges of the daemon's range size from a shared
// counter, as the daemon's verification does: how many passed.
std::size_t bare_shared_ranges(std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::vector<std::size_t> passed(threads);
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      workers.emplace_back([&, t] { passed[t] = bare_ranges(next, dozez::world::kVerifyRange); });
    }
    passed[0] = bare_ranges(next, dozez::world::kVerifyRange);
  }
  std::size_t total = 0;
  for (const std::size_t p : passed) total += p;
  return total;
}

void verify_vs(benchmark::State& state, std::size_t (*bare)(std::size_t)) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const std::size_t n = large_log().size();
  prepared();
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.time([&] { if (!verify_once(threads)) state.SkipWithError("log failed verification"); },
               [&] { if (bare(threads) != n) state.SkipWithError("bare loop failed"); });
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(n));
  pairs.report(state, "verify_ms", "over_bare");
}

}  // namespace

// Argument: threads. The reference splits the log in fixed slices.
static void BM_VerifyLogVsBareLoop(benchmark::State& state) { verify_vs(state, bare_slices); }
// Argument: threads. The reference takes the daemon's ranges from a shared counter: the fairer
// one on many threads, since fixed slices lose to the slowest thread on a machine shared with
// other work.
static void BM_VerifyLogVsBareRanges(benchmark::State& state) { verify_vs(state, bare_shared_ranges); }

BENCHMARK(BM_VerifyLogVsBareLoop)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_VerifyLogVsBareLoop)
    ->Arg(dozez::runtime::cpu_threads())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_VerifyLogVsBareRanges)
    ->Arg(dozez::runtime::cpu_threads())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
