#include "world/merkle_frontier.hpp"

#include <algorithm>

namespace dozez::world {

namespace mem = vesk::memory;

MerkleFrontier::MerkleFrontier(const mem::MemoryLog& log) { catch_up(log); }

void MerkleFrontier::push(const Hash256& entry_hash) {
  if (levels_.empty()) levels_.emplace_back();
  levels_.front().push_back(entry_hash);
  // Like a binary counter: each level that now ends in a whole pair carries one node up.
  for (std::size_t h = 0; levels_[h].size() % 2 == 0; ++h) {
    if (h + 1 == levels_.size()) levels_.emplace_back();
    const std::vector<Hash256>& level = levels_[h];
    levels_[h + 1].push_back(mem::merkle_pair(level[level.size() - 2], level.back()));
  }
}

void MerkleFrontier::catch_up(const mem::MemoryLog& log) {
  std::size_t have = size();
  if (have > log.size() || (have > 0 && leaf(have - 1) != mem::entry_hash(log[have - 1]))) {
    levels_.clear();
    have = 0;
  }
  for (std::size_t i = have; i < log.size(); ++i) push(mem::entry_hash(log[i]));
}

MerkleFrontier::Hash256 MerkleFrontier::prefix_root(std::size_t n) const {
  const std::size_t k = std::min(n, size());
  if (k == 0) return Hash256{};
  // At level h the prefix has ceil(k / 2^h) nodes: the first floor(k / 2^h) are stored whole,
  // and a last, partial one (its leaves run past the prefix) is `edge`, computed here.
  std::optional<Hash256> edge;
  std::size_t count = k;
  std::size_t h = 0;
  auto node = [&](std::size_t i) -> const Hash256& {
    return edge && i + 1 == count ? *edge : levels_[h][i];
  };
  while (count > 1) {
    const std::size_t up = (count + 1) / 2;
    if (up > (k >> (h + 1))) {
      const std::size_t left = 2 * (up - 1);
      edge = mem::merkle_pair(node(left), node(left + 1 < count ? left + 1 : left));
    } else {
      edge.reset();
    }
    count = up;
    ++h;
  }
  return node(0);
}

std::optional<std::size_t> MerkleFrontier::find_prefix(const Hash256& root) const {
  for (std::size_t k = 0; k <= size(); ++k) {
    if (prefix_root(k) == root) return k;
  }
  return std::nullopt;
}

}  // namespace dozez::world
