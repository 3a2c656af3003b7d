// The memory summary's anchoring, the anchored prefix and the block list of a World's log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vesk/hex.hpp"
#include "world/memory_log.hpp"
#include "world/memory_world.hpp"

namespace dozez::world {
namespace {

namespace mem = vesk::memory;
using testing::kFirstEntryMs;

class MemoryBlocks : public testing::MemoryWorldTest {};

TEST_F(MemoryBlocks, TheAnchoredPrefixIsTheOneTheCovenantCommitsTo) {
  constexpr std::size_t n = 5;
  for (std::size_t i = 0; i < n; ++i) append(Kind::Knowledge, "fact " + std::to_string(i));
  const mem::MemoryLog entries = log();
  const std::string txid(64, 'a');
  // A root that belongs to no prefix of the log, for the case where the covenant commits to
  // something else.
  mem::Hash256 nothing_like_it{};
  nothing_like_it.fill(0x5a);

  struct Case {
    std::string name;
    std::optional<vesk::Bytes> commitment;  // none: no covenant
    std::size_t anchored;
  };
  const std::vector<Case> cases = {
      {"no covenant", std::nullopt, 0},
      {"a commitment of 58 bytes",
       [&] {
         // The root is the right one for all five entries, so only the missing last byte of the 59
         // keeps them from counting as anchored.
         auto bytes = commitment_with(mem::merkle_root(entries));
         bytes.pop_back();
         return bytes;
       }(),
       0},
      {"the root of no entries", commitment_with(mem::Hash256{}), 0},
      {"the root of the first 3", commitment_with(mem::merkle_root_prefix(entries, 3)), 3},
      {"the root of all", commitment_with(mem::merkle_root(entries)), n},
      {"a root that matches nothing", commitment_with(nothing_like_it), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.commitment) {
      set_covenant(*c.commitment, txid);
    } else {
      // The cases share one World, so a covenant set by an earlier case has to be cleared here.
      world_->state().lock()->onchain.covenant.reset();
    }
    const auto rows = memory_blocks(*world_);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), n);
    for (std::size_t j = 0; j < n; ++j) {
      // Anchoring runs from the first entry without gaps: a commitment to 3 marks rows 0 to 2,
      // each with the covenant's txid, and leaves 3 and 4 without one.
      EXPECT_EQ((*rows)[j].anchored, j < c.anchored) << j;
      EXPECT_EQ((*rows)[j].anchor_tx, j < c.anchored ? std::optional(txid) : std::nullopt) << j;
    }
    const auto view = memory_view(*world_);
    // The txid follows from there being a covenant, not from its root matching: the 58-byte
    // commitment anchors no row and still shows it.
    EXPECT_EQ(view->last_anchor_txid, c.commitment ? std::optional(txid) : std::nullopt);
    EXPECT_EQ(view->anchored_up_to_date, c.anchored == n);
  }

  // Right after a checkpoint of all n, one more entry: the first n stay anchored.
  set_covenant(commitment_with(mem::merkle_root(entries)), txid);
  append(Kind::Quest, "one more");
  const auto rows = memory_blocks(*world_);
  ASSERT_EQ(rows->size(), n + 1);
  for (std::size_t j = 0; j < n; ++j) EXPECT_TRUE((*rows)[j].anchored) << j;
  EXPECT_FALSE(rows->back().anchored);
  EXPECT_EQ(rows->back().anchor_tx, std::nullopt);
  const auto view = memory_view(*world_);
  EXPECT_EQ(view->blocks, n + 1);
  EXPECT_FALSE(view->anchored_up_to_date);
  // The summary's root covers the whole log, new entry included, and so differs from the committed
  // one.
  EXPECT_EQ(view->merkle_root, vesk::hex::encode(mem::merkle_root(log())));
}

TEST_F(MemoryBlocks, BlockRowsShowEachEntryAsItWasStored) {
  // The text before the colon gives the speaker, and "self" is shown as "vesk". Brackets hold mind
  // and model split by a bar; without a bar the content is the model alone. A text with no such
  // prefix is shown whole, with no speaker.
  say("owner: hi there");
  append(Kind::Conversation, "self[anthropic|claude-x]: Hello, friend.");
  append(Kind::System, "self: The chain stirs.");
  append(Kind::Knowledge, "a plain fact");
  // The bytes 0xff and 0xfe occur in no valid UTF-8, so the preview is a placeholder instead of
  // raw bytes.
  append(Kind::Quest, std::string_view("\xff\xfe quest bytes"));
  append(Kind::Host, "self[bare-model]: reply");
  const mem::MemoryLog entries = log();

  using S = std::optional<std::string>;
  struct Expected {
    std::string class_name, lane;
    S speaker, mind, model;
    std::string preview;
  };
  const std::vector<Expected> expected = {
      {"conversation", "sealed", "owner", {}, {}, "hi there"},
      {"conversation", "sealed", "vesk", "anthropic", "claude-x", "Hello, friend."},
      {"system", "conveyable", "vesk", {}, {}, "The chain stirs."},
      {"knowledge", "conveyable", {}, {}, {}, "a plain fact"},
      {"quest", "conveyable", {}, {}, {}, "<binary>"},
      {"host", "sealed", "vesk", {}, "bare-model", "reply"},
  };
  // Used twice on the same entries, with and without the sealed key. A failed ASSERT leaves only
  // this lambda, so the second check still runs.
  auto check = [&](const std::vector<MemoryBlockView>& rows, bool sealed_lane_readable) {
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t j = 0; j < rows.size(); ++j) {
      SCOPED_TRACE(j);
      const MemoryBlockView& row = rows[j];
      const Expected& e = expected[j];
      EXPECT_EQ(row.index, j);
      // Each entry is stamped 1 ms after the one before, the first at kFirstEntryMs + 1.
      EXPECT_EQ(row.ts, static_cast<std::uint64_t>(kFirstEntryMs) + j + 1);
      EXPECT_EQ(row.class_name, e.class_name);
      EXPECT_EQ(row.lane, e.lane);
      EXPECT_EQ(row.hash, vesk::hex::encode(mem::entry_hash(entries[j])));
      EXPECT_FALSE(row.anchored);
      // Speaker, mind and model are read out of the entry's text, so they vanish with the preview.
      // Index, time, class, lane and hash do not need the key and stay.
      if (e.lane == "sealed" && !sealed_lane_readable) {
        EXPECT_EQ(row.preview, "<sealed>");
        EXPECT_EQ(row.speaker, std::nullopt);
        EXPECT_EQ(row.mind, std::nullopt);
        EXPECT_EQ(row.model, std::nullopt);
      } else {
        EXPECT_EQ(row.preview, e.preview);
        EXPECT_EQ(row.speaker, e.speaker);
        EXPECT_EQ(row.mind, e.mind);
        EXPECT_EQ(row.model, e.model);
      }
    }
  };
  check(*memory_blocks(*world_), true);

  // Without the sealed lane's key those entries cannot be opened.
  world_->state().lock()->keys.lanes.sealed.reset();
  check(*memory_blocks(*world_), false);
}

}  // namespace
}  // namespace dozez::world
