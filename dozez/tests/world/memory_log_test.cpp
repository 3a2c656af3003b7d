// Appending to a World's memory (events read from GET /v1/events as the browser reads them), the
// memory summary, the anchored prefix and the block list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "store/memory_file.hpp"
#include "support/event_stream.hpp"
#include "vesk/hex.hpp"
#include "world/memory_log.hpp"
#include "world/memory_world.hpp"

namespace dozez::world {
namespace {

namespace fs = std::filesystem;
namespace mem = vesk::memory;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kFirstEntryMs;
using testing::read_text;

class WorldMemoryLog : public testing::MemoryWorldTest {
 protected:
  void TearDown() override { server_.stop(); }

  std::unique_ptr<testing::BrowserStream> open_stream() { return server_.open_stream(); }

  // The memory.update the browser sees for the World's log as it is now.
  std::string update_for(const mem::MemoryLog& log) const {
    return R"({"kind":"memory.update","veskId":"v-test","blocks":)" + std::to_string(log.size()) +
           R"(,"merkleRoot":")" + vesk::hex::encode(mem::merkle_root(log)) +
           R"(","lastAnchorTxid":null,"anchoredUpToDate":false})";
  }

  mem::MemoryLog reloaded() const { return store::load_memory(home_.path()); }
  bool verifies(const mem::MemoryLog& log) {
    const vesk::PublicKey key = world_->state().lock()->keys.agent_key.public_key();
    const mem::LaneKeys lanes = world_->state().lock()->keys.lanes;
    return mem::verify_chain(log, key, &lanes).has_value();
  }

  runtime::Runtime rt_{2};
  testing::EventStreamServer server_{rt_.context(), events_};
};

TEST_F(WorldMemoryLog, AnAppendIsWrittenAndAnnouncedOnTheEventStream) {
  auto stream = open_stream();
  say("owner: hello there");

  const mem::MemoryLog now = log();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(stream->first_event(), update_for(now));
  EXPECT_EQ(reloaded(), now);
  EXPECT_TRUE(verifies(now));
  EXPECT_EQ(now[0].header.time_ms, kFirstEntryMs + 1);
  EXPECT_EQ(now[0].header.kind, Kind::Conversation);

  const auto view = memory_view(*world_);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, (MemoryStatus{1, vesk::hex::encode(mem::merkle_root(now)), std::nullopt, false}));
}

TEST_F(WorldMemoryLog, ARetiredWorldWritesAndSendsNothing) {
  say("owner: before the melt");
  const mem::MemoryLog before = log();
  const std::string file_before = read_text(memory_file());
  auto stream = open_stream();

  world_->retired().store(true);
  say("owner: after the melt");
  EXPECT_EQ(log(), before);
  EXPECT_EQ(read_text(memory_file()), file_before);

  // The next event the browser sees is another World's.
  auto other = make_world({}, events_, "v-other");
  world::memory_append(*other, Kind::Knowledge, "elsewhere");
  const auto event = stream->first_event();
  ASSERT_TRUE(event);
  EXPECT_THAT(*event, HasSubstr(R"("veskId":"v-other")"));
}

TEST_F(WorldMemoryLog, AFileThatRefusesTheRecordLeavesTheLogAsItWasAndSendsNothing) {
  say("owner: one");
  say("owner: two");
  const mem::MemoryLog before = log();
  auto stream = open_stream();

  // Something else stands where the file was.
  fs::rename(memory_file(), home_ / "saved");
  fs::create_directory(memory_file());
  ::testing::internal::CaptureStderr();
  say("owner: lost?");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("dozez: FAILED to persist memory block: "));
  EXPECT_EQ(log(), before);
  EXPECT_EQ(memory_view(*world_)->blocks, 2u);

  // Once the file is back, the next entry chains onto what the file holds, and its event is the
  // first the browser sees.
  fs::remove(memory_file());
  fs::rename(home_ / "saved", memory_file());
  say("owner: kept");
  const mem::MemoryLog after = log();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(stream->first_event(), update_for(after));
  EXPECT_EQ(reloaded(), after);
  EXPECT_TRUE(verifies(reloaded()));
}

TEST_F(WorldMemoryLog, ASealingFailureIsPrintedAndSendsNothing) {
  auto stream = open_stream();
  world_->state().lock()->keys.lanes.sealed.reset();

  ::testing::internal::CaptureStderr();
  say("owner: needs the sealed lane");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dozez: memory append failed: MissingLaneKey\n");
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(fs::exists(memory_file()));

  // The conveyable lane still works, and its entry is the first event.
  append(Kind::Knowledge, "a fact");
  EXPECT_EQ(stream->first_event(), update_for(log()));
}

TEST_F(WorldMemoryLog, AWorldWithoutAFolderKeepsItsMemoryInMemoryOnly) {
  const fs::path stray = fs::current_path() / store::kMemoryFile;
  const bool existed = fs::exists(stray);
  auto bare = make_world({}, events_);
  world::memory_append(*bare, Kind::Conversation, "owner: hi");
  EXPECT_EQ(bare->state().lock()->memory.log.size(), 1u);
  EXPECT_EQ(fs::exists(stray), existed);
}

TEST_F(WorldMemoryLog, TheAnchoredPrefixIsTheOneTheCovenantCommitsTo) {
  constexpr std::size_t n = 5;
  for (std::size_t i = 0; i < n; ++i) append(Kind::Knowledge, "fact " + std::to_string(i));
  const mem::MemoryLog entries = log();
  const std::string txid(64, 'a');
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
      world_->state().lock()->onchain.covenant.reset();
    }
    const auto rows = memory_blocks(*world_);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), n);
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ((*rows)[j].anchored, j < c.anchored) << j;
      EXPECT_EQ((*rows)[j].anchor_tx, j < c.anchored ? std::optional(txid) : std::nullopt) << j;
    }
    const auto view = memory_view(*world_);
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
  EXPECT_EQ(view->merkle_root, vesk::hex::encode(mem::merkle_root(log())));
}

TEST_F(WorldMemoryLog, BlockRowsShowEachEntryAsItWasStored) {
  say("owner: hi there");
  append(Kind::Conversation, "self[anthropic|claude-x]: Hello, friend.");
  append(Kind::System, "self: The chain stirs.");
  append(Kind::Knowledge, "a plain fact");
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
  auto check = [&](const std::vector<MemoryBlockView>& rows, bool sealed_lane_readable) {
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t j = 0; j < rows.size(); ++j) {
      SCOPED_TRACE(j);
      const MemoryBlockView& row = rows[j];
      const Expected& e = expected[j];
      EXPECT_EQ(row.index, j);
      EXPECT_EQ(row.ts, static_cast<std::uint64_t>(kFirstEntryMs) + j + 1);
      EXPECT_EQ(row.class_name, e.class_name);
      EXPECT_EQ(row.lane, e.lane);
      EXPECT_EQ(row.hash, vesk::hex::encode(mem::entry_hash(entries[j])));
      EXPECT_FALSE(row.anchored);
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
