#pragma once
// Naming the miner of a block from the free-form tag that miners write into the coinbase
// script. Pure: no input or output; the table is built once and then shared read-only.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dozez::announcer {

// One row of the pool-tag table: text that a pool puts into its coinbase script, and the
// pool's display name.
struct Entry {
  std::string tag;
  std::string name;
};

// The table as JSON text compiled into the program: an array of {"tag","name"} objects.
extern const std::string_view POOL_TAGS_JSON;

// The rows, in match order. Built from POOL_TAGS_JSON on first use, once even when several
// threads ask at the same time; a text that fails to parse leaves the table empty.
const std::vector<Entry>& pool_tags();

// `POOL_TAGS` reads like the table itself: `for (const Entry& e : POOL_TAGS)`.
struct PoolTagTable {
  auto begin() const { return pool_tags().begin(); }
  auto end() const { return pool_tags().end(); }
  std::size_t size() const { return pool_tags().size(); }
  const Entry& operator[](std::size_t i) const { return pool_tags()[i]; }
};
inline constexpr PoolTagTable POOL_TAGS{};

// Parses a table text; empty when the text is not an array of objects that each carry the
// string members "tag" and "name".
std::vector<Entry> parse_pool_tags(std::string_view json_text);

// The printable text of a coinbase script given as hex: runs of at least 4 printable ASCII
// bytes (32..126), joined with one space. Bad hex pairs are skipped, a last odd digit ignored.
std::string coinbase_text(std::string_view script_hex);

// The display text of a block's miner (never empty), given the block as the node's `getblock`
// returns it with verbosity 2.
std::string identify_miner(const nlohmann::json& block);

}  // namespace dozez::announcer
