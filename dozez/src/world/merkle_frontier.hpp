#pragma once
// The Merkle tree over a memory log's entry hashes, kept as the log grows. It holds every
// complete node of every level (a node all of whose leaves exist), so the root of the whole log
// or of any prefix costs one hash per level instead of hashing the log again. The rule is the
// core library's (vesk::memory::merkle_root_prefix): a level with an odd count repeats its last
// node, and no entries give 32 zero bytes.
//
// About two hashes per entry (64 bytes). Not locked: it lives in the World state beside the log.
#include <cstddef>
#include <optional>
#include <vector>

#include "vesk/memory.hpp"

namespace dozez::world {

class MerkleFrontier {
 public:
  using Hash256 = vesk::memory::Hash256;

  MerkleFrontier() = default;
  // Over every entry of `log`.
  explicit MerkleFrontier(const vesk::memory::MemoryLog& log);

  // Adds the next entry's hash (vesk::memory::entry_hash).
  void push(const Hash256& entry_hash);

  // Brings the tree level with `log` after entries were added to it directly: only the missing
  // entries are hashed. A tree whose last leaf is not the log's (the log was replaced) is built
  // afresh.
  void catch_up(const vesk::memory::MemoryLog& log);

  // Number of entries.
  std::size_t size() const noexcept { return levels_.empty() ? 0 : levels_.front().size(); }
  // The hash of entry `i`; i < size().
  const Hash256& leaf(std::size_t i) const { return levels_.front()[i]; }

  // Root over the first min(n, size()) entries.
  Hash256 prefix_root(std::size_t n) const;
  Hash256 root() const { return prefix_root(size()); }

  // The smallest k in [0, size()] whose prefix root is `root`; none when no prefix has it.
  // Costs one prefix root per candidate, each one hash per level.
  std::optional<std::size_t> find_prefix(const Hash256& root) const;

 private:
  // levels_[0] holds the entry hashes; levels_[h][i] covers entries [i·2^h, (i+1)·2^h).
  std::vector<std::vector<Hash256>> levels_;
};

}  // namespace dozez::world
