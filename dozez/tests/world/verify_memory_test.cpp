// A memory log verified in ranges across the blocking pool gives the sequential answer: the
// first failure in log order, whichever range finds its failure first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vesk/crypto.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"
#include "world/verify_memory.hpp"

namespace dozez::world {
namespace {

namespace mem = vesk::memory;
using V = mem::MemoryError::Variant;

// With ranges of 32 the log splits into 37 full ranges and a last one of 16 entries, 1184 to 1199.
// The case that damages entry 1195 therefore falls in the short range.
constexpr std::size_t kEntries = 1200;
constexpr std::size_t kRange = 32;

// One log is built for the whole suite and shared by its tests, so a test that damages entries
// must do so on a copy.
class VerifyMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = new mem::MemoryLog;
    for (std::size_t i = 0; i < kEntries; ++i) {
      // Entries 0, 4, 8 and so on are conversation, 300 in all, and the other 900 are knowledge,
      // so the ranges mix both kinds.
      const auto kind = i % 4 == 0 ? mem::MemoryKind::Conversation : mem::MemoryKind::Knowledge;
      const std::string line = "entry " + std::to_string(i);
      ASSERT_TRUE(mem::append(*log_, keys(), signer(), kind, vesk::as_bytes(line), i));
    }
  }
  static void TearDownTestSuite() { delete log_; }

  // The key is made on first use and then stays the same for the process. Appending, signing again
  // and the public key given to the verifier all depend on getting this one key.
  static const vesk::SecretKey& signer() {
    static const vesk::SecretKey k = vesk::SecretKey::generate();
    return k;
  }
  static const mem::LaneKeys& keys() {
    static const mem::LaneKeys k = mem::lane_keys(vesk::as_bytes("verify in ranges"));
    return k;
  }
  // The signature is over the SHA-256 of the entry hash, so this has to run after the last change
  // to the header. A later change would leave a signature over the old hash.
  static void resign(mem::MemoryEntry& e) {
    e.signature = signer().sign_der(vesk::crypto::sha256(mem::entry_hash(e)));
  }

  static mem::MemoryLog* log_;
};

mem::MemoryLog* VerifyMemory::log_ = nullptr;

using Damage = std::function<void(mem::MemoryLog&)>;

// One bit of the ciphertext changes while the header and signature stay as they were. The mismatch
// shows with or without lane keys.
Damage cipher(std::size_t i) {
  return [i](mem::MemoryLog& l) { l[i].ciphertext[0] ^= 1; };
}
Damage signature(std::size_t i) {
  return [i](mem::MemoryLog& l) { l[i].signature.back() ^= 1; };
}
// This damage only shows when lane keys are given. Without them the verifier passes the entry and
// goes on to later failures.
Damage wrapped(std::size_t i) {
  return [i](mem::MemoryLog& l) { l[i].wrapped_key[0] ^= 1; };
}
// The entry is not signed again afterwards, and the cases still expect BrokenLink for it.
Damage link(std::size_t i) {
  return [i](mem::MemoryLog& l) { l[i].header.prev_hash[0] ^= 1; };
}

TEST_F(VerifyMemory, TamperMatrixGivesTheSequentialFirstFailure) {
  // Content that does not match its hash, signed and chained as if it did.
  const Damage content = [](mem::MemoryLog& l) {
    constexpr std::size_t at = 700;
    l[at].header.content_hash[0] ^= 1;
    resign(l[at]);
    // Changing entry 700 changes its hash, so entries 701 to 1199 are linked and signed afresh.
    // The loop must run forward, because each link is taken from the predecessor as just
    // rewritten.
    for (std::size_t j = at + 1; j < l.size(); ++j) {
      l[j].header.prev_hash = mem::entry_hash(l[j - 1]);
      resign(l[j]);
    }
  };
  // The two expected errors differ where the first damage can only be seen by opening the entry.
  // The run without keys then reports the next failure in the log.
  struct Case {
    const char* what;
    std::vector<Damage> damage;
    mem::MemoryError with_keys;
    mem::MemoryError without_keys;
  };
  const std::vector<Case> cases = {
      {"early", {cipher(3)}, mem::MemoryError::at(V::BadCipherHash, 3),
       mem::MemoryError::at(V::BadCipherHash, 3)},
      {"late", {signature(1195)}, mem::MemoryError::at(V::BadSignature, 1195),
       mem::MemoryError::at(V::BadSignature, 1195)},
      // The later one opens its range and is found long before the earlier one, which closes
      // its range.
      {"two, the later found first", {signature(2 * kRange - 1), cipher(20 * kRange)},
       mem::MemoryError::at(V::BadSignature, 2 * kRange - 1),
       mem::MemoryError::at(V::BadSignature, 2 * kRange - 1)},
      {"a forged content hash, then a bad cipher hash", {content, cipher(900)},
       mem::MemoryError::at(V::BadContentHash, 700), mem::MemoryError::at(V::BadCipherHash, 900)},
      {"a bad wrapped key, then a bad cipher hash", {wrapped(50), cipher(900)},
       mem::MemoryError(V::CryptoFailure), mem::MemoryError::at(V::BadCipherHash, 900)},
      {"a broken link, then a bad signature", {link(600), signature(1100)},
       mem::MemoryError::at(V::BrokenLink, 600), mem::MemoryError::at(V::BrokenLink, 600)},
      {"a bad signature, then a broken link", {signature(1100), link(1150)},
       mem::MemoryError::at(V::BadSignature, 1100), mem::MemoryError::at(V::BadSignature, 1100)},
      {"a broken link on a bad entry", {cipher(kRange * 5), link(kRange * 5)},
       mem::MemoryError::at(V::BrokenLink, kRange * 5),
       mem::MemoryError::at(V::BrokenLink, kRange * 5)},
  };
  const vesk::PublicKey pub = signer().public_key();
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so damage never adds up between cases and the shared log
    // stays whole.
    mem::MemoryLog damaged = *log_;
    for (const Damage& d : c.damage) d(damaged);
    // The cast gives both list elements one pointer type, which the braced list needs for its type
    // to be deduced.
    for (const mem::LaneKeys* k : {&keys(), static_cast<const mem::LaneKeys*>(nullptr)}) {
      const mem::MemoryError expected = k ? c.with_keys : c.without_keys;
      // The sequential verifier is held to the table first. A wrong expectation thus fails here,
      // apart from any fault in the split version.
      const auto sequential = mem::verify_chain(damaged, pub, k);
      ASSERT_FALSE(sequential) << c.what;
      EXPECT_EQ(sequential.error(), expected) << c.what << (k ? "" : ", no keys");
      // Which range finishes first can change from run to run, so the same call is repeated to
      // give other orders a chance.
      for (int run = 0; run < 3; ++run) {
        const auto parallel = verify_memory(damaged, pub, k, 8, kRange);
        ASSERT_FALSE(parallel) << c.what;
        EXPECT_EQ(parallel.error(), expected) << c.what << (k ? "" : ", no keys");
      }
    }
  }
}

TEST_F(VerifyMemory, AWholeLogVerifiesHoweverItIsSplit) {
  const vesk::PublicKey pub = signer().public_key();
  // The sizes give 1200 ranges of one entry, 38 ranges, a single range of the exact log length,
  // and a range ten times longer than the log.
  for (const std::size_t range : {std::size_t{1}, kRange, kEntries, 10 * kEntries}) {
    for (const unsigned threads : {1u, 8u}) {
      EXPECT_TRUE(verify_memory(*log_, pub, &keys(), threads, range)) << range << "/" << threads;
    }
  }
  // An empty log has nothing to fail and counts as verified.
  EXPECT_TRUE(verify_memory({}, pub, &keys(), 8, kRange));
  // Another key signs none of it.
  const auto other = verify_memory(*log_, vesk::SecretKey::generate().public_key(), nullptr, 8,
                                   kRange);
  ASSERT_FALSE(other);
  // Every signature is wrong under the other key, so many ranges fail at once and entry 0 must
  // still win.
  EXPECT_EQ(other.error(), mem::MemoryError::at(V::BadSignature, 0));
}

}  // namespace
}  // namespace dozez::world
