// The Merkle frontier kept beside a memory log, against the core library's roots.
#include <gtest/gtest.h>

#include <string>

#include "vesk/keys.hpp"
#include "vesk/memory.hpp"
#include "world/merkle_frontier.hpp"

namespace dozez::world {
namespace {

namespace mem = vesk::memory;

// The position of an entry gives both its text and its last argument, so two calls differ in what
// signing and encrypting add, not in the texts.
mem::MemoryLog make_log(std::size_t n, std::string_view secret = "frontier lanes") {
  // Made once per process, so the logs of different calls carry the same signer.
  static const vesk::SecretKey signer = vesk::SecretKey::generate();
  const mem::LaneKeys keys = mem::lane_keys(vesk::as_bytes(secret));
  mem::MemoryLog log;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = "entry " + std::to_string(i);
    // A failed append throws because the ASSERT macros of GoogleTest need a function that returns
    // void.
    if (!mem::append(log, keys, signer, mem::MemoryKind::Knowledge, vesk::as_bytes(text), i)) {
      throw std::runtime_error("append failed");
    }
  }
  return log;
}

TEST(MerkleFrontier, EveryPrefixRootMatchesTheCoreLibrary) {
  const mem::MemoryLog log = make_log(70);
  MerkleFrontier frontier;
  // Each pass checks the frontier before pushing entry n, so the sizes 0 through 70 are covered
  // and the last pass pushes nothing.
  for (std::size_t n = 0; n <= log.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(frontier.size(), n);
    const mem::MemoryLog grown(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(n));
    // Older prefixes are asked for again after every push, which shows that growing the tree
    // leaves their roots reachable.
    for (std::size_t k = 0; k <= n; ++k) {
      ASSERT_EQ(frontier.prefix_root(k), mem::merkle_root_prefix(grown, k)) << "prefix " << k;
    }
    EXPECT_EQ(frontier.root(), mem::merkle_root(grown));
    // Past the end, the whole log.
    EXPECT_EQ(frontier.prefix_root(n + 5), frontier.root());
    if (n < log.size()) frontier.push(mem::entry_hash(log[n]));
  }
  // Building from the whole log at once must agree with pushing entry by entry.
  EXPECT_EQ(MerkleFrontier(log).root(), frontier.root());
}

TEST(MerkleFrontier, FindsTheShortestPrefixWithARoot) {
  const mem::MemoryLog log = make_log(13);
  const MerkleFrontier frontier(log);
  // The round trip includes k = 0, and would fail if a shorter prefix shared the root of a longer
  // one.
  for (std::size_t k = 0; k <= log.size(); ++k) {
    EXPECT_EQ(frontier.find_prefix(mem::merkle_root_prefix(log, k)), k);
  }
  mem::Hash256 other{};
  other[0] = 1;
  EXPECT_EQ(frontier.find_prefix(other), std::nullopt);
  // An empty frontier knows one prefix, the empty one, whose root is the zero hash.
  EXPECT_EQ(MerkleFrontier().find_prefix(mem::Hash256{}), 0u);
}

TEST(MerkleFrontier, CatchesUpWithEntriesAddedToTheLogAndRebuildsAReplacedOne) {
  mem::MemoryLog log = make_log(9);
  MerkleFrontier frontier(make_log(5));

  // The first five entries of `log` are other entries than the frontier's: built afresh.
  frontier.catch_up(log);
  EXPECT_EQ(frontier.root(), mem::merkle_root(log));

  const mem::MemoryLog longer = make_log(12);
  log = longer;
  // The seven entries held are the log's own first seven, so five are left to take in.
  frontier = MerkleFrontier(mem::MemoryLog(longer.begin(), longer.begin() + 7));
  frontier.catch_up(log);
  EXPECT_EQ(frontier.size(), 12u);
  EXPECT_EQ(frontier.root(), mem::merkle_root(longer));

  // A log shorter than the tree.
  log.resize(3);
  frontier.catch_up(log);
  EXPECT_EQ(frontier.root(), mem::merkle_root(log));
  // Emptying the log must bring the root back to the zero hash rather than leave the last one
  // standing.
  log.clear();
  frontier.catch_up(log);
  EXPECT_EQ(frontier.root(), mem::Hash256{});
}

}  // namespace
}  // namespace dozez::world
