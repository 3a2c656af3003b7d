// Appending to a World's memory (events read from GET /v1/events as the browser reads them), the
// memory summary, and the memory log as a start opens it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "store/memory_file.hpp"
#include "store/memory_marks.hpp"
#include "store/vesk_state.hpp"
#include "support/descriptor_limit.hpp"
#include "support/event_stream.hpp"
#include "support/eventually.hpp"
#include "support/failing_file_calls.hpp"
#include "support/refused_writes.hpp"
#include "support/temp_dir.hpp"
#include "vesk/hex.hpp"
#include "world/conversation.hpp"
#include "world/memory_log.hpp"
#include "world/memory_world.hpp"
#include "world/mind_turn.hpp"
#include "world/open.hpp"
#include "world/operations.hpp"
#include "world/support.hpp"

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
  // The opened text of each entry, in order.
  std::vector<std::string> texts(const mem::MemoryLog& log) {
    const mem::LaneKeys lanes = world_->state().lock()->keys.lanes;
    std::vector<std::string> out;
    for (const auto& entry : log) {
      auto text = mem::decrypt_entry(entry, lanes);
      out.emplace_back(text ? std::string(text->begin(), text->end()) : "<unopened>");
    }
    return out;
  }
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

// Whatever the file's refusal, what the Vesk says waits for it, with the store's line and one
// line saying it waits; nothing is in the log, the summary or the event stream meanwhile, and the
// owner's line is refused with the file's error rather than kept out of order. Once the file takes
// records again, the next line writes what waits before itself, each once: the browser's first
// event is for both, the file and the log agree and the chain verifies.
TEST_F(WorldMemoryLog, AnEntryTheFileRefusesForAnyReasonWaitsAndIsWrittenOnceTheFileTakesRecords) {
  say("owner: one");
  for (const testing::WriteRefusal& refusal : testing::write_refusals()) {
    SCOPED_TRACE(refusal.what);
    const mem::MemoryLog before = log();
    const std::vector<std::string> said_before = texts(before);
    auto stream = open_stream();
    std::expected<std::uint64_t, NotKept> refused;
    {
      testing::RefusedWrites refusing(memory_file(), refusal);
      ASSERT_TRUE(refusing.holds());
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(append(Kind::Conversation, "self: about " + refusal.what), std::nullopt);
      clock_->advance(1ms);
      refused = world::memory_append(*world_, Kind::Conversation, "owner: still there?", world::await_reply);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "dozez: FAILED to persist memory block: " + std::generic_category().message(refusal.error) +
                    "\n"
                    "dozez: v-test: memory entry held until memory.vmem takes it (1 waiting)\n");
      EXPECT_EQ(log(), before);
      EXPECT_EQ(memory_view(*world_)->blocks, before.size());
    }
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().file);
    EXPECT_EQ(refused.error().file->value(), refusal.error);

    clock_->advance(1ms);
    const auto at = world::memory_append(*world_, Kind::Conversation, "owner: kept", world::await_reply);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, before.size() + 1);
    const mem::MemoryLog now = log();
    std::vector<std::string> said = said_before;
    said.push_back("self: about " + refusal.what);
    said.push_back("owner: kept");
    EXPECT_EQ(texts(now), said);
    EXPECT_EQ(stream->first_event(), update_for(now));
    EXPECT_EQ(reloaded(), now);
    EXPECT_TRUE(verifies(reloaded()));
  }
}

// A file system that tells a write error only at the close, once the record is written and
// flushed: the entry is kept at once and never written again, and the file read back holds each
// entry once and verifies.
TEST_F(WorldMemoryLog, AnEntryFlushedIsKeptWhateverTheCloseSays) {
  say("owner: hello");
  {
    testing::FailingFileCalls failing(memory_file(), {.close = true});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(append(Kind::Conversation, "self: hi there"), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(failing.failed(), 1);
  }
  say("owner: and again");
  EXPECT_EQ(texts(log()), (std::vector<std::string>{"owner: hello", "self: hi there", "owner: and again"}));
  EXPECT_EQ(reloaded(), log());
  EXPECT_TRUE(verifies(reloaded()));
}

// A flush that reports an error, its cut back failing too, leaves the record in the file although
// the append was said to fail: the entry waits, and before it is written again the record found
// there is taken in its place. A record cut short there is cut away and the entry written whole.
// Either way each entry is in the file once, and the log read back verifies.
TEST_F(WorldMemoryLog, ARecordTheFileTookThoughItsAppendFailedIsNotWrittenAgain) {
  std::vector<std::string> said;
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the whole record" : "a record cut short");
    say("owner: how are you?");
    const std::uintmax_t before = fs::file_size(memory_file());
    {
      testing::FailingFileCalls failing(memory_file(), {.fdatasync = true, .ftruncate = true});
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(append(Kind::Conversation, "self: fine"), std::nullopt);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "dozez: FAILED to persist memory block: Input/output error\n"
                "dozez: v-test: memory entry held until memory.vmem takes it (1 waiting)\n");
    }
    ASSERT_GT(fs::file_size(memory_file()), before + 10);
    if (!whole) fs::resize_file(memory_file(), before + 10);

    ::testing::internal::CaptureStderr();
    say("owner: good");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              whole ? "" : "dozez: v-test: memory.vmem held 10 bytes past its log that no waiting entry matches — cut away\n");
    for (const char* text : {"owner: how are you?", "self: fine", "owner: good"}) said.emplace_back(text);
    EXPECT_EQ(texts(log()), said);
    EXPECT_EQ(reloaded(), log());
    EXPECT_TRUE(verifies(reloaded()));
  }
}

// The owner's line refused because its flush failed, and the cut back with it, so that its record
// stays in memory.vmem, whole or cut short: nothing is written after it while it cannot be cut
// (the owner's next line is refused too), and once it can, it is cut before the line said again.
// Each line and reply is in the file once, and the file read back as at a start verifies with
// nothing set aside.
TEST_F(WorldMemoryLog, AnOwnersLineRefusedWhoseRecordStaysIsCutBeforeAnythingFollowsIt) {
  std::vector<std::string> said;
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the whole record" : "a record cut short");
    say("owner: how are you?");
    append(Kind::Conversation, "self: fine");
    const std::uintmax_t before = fs::file_size(memory_file());
    {
      testing::FailingFileCalls failing(memory_file(), {.fdatasync = true, .ftruncate = true});
      ::testing::internal::CaptureStderr();
      clock_->advance(1ms);
      const auto refused = world::memory_append(*world_, Kind::Conversation, "owner: a story?", world::await_reply);
      ASSERT_FALSE(refused.has_value());
      ASSERT_TRUE(refused.error().file);
      EXPECT_EQ(*refused.error().file, std::errc::io_error);
      ASSERT_GT(fs::file_size(memory_file()), before + 10);
      if (!whole) fs::resize_file(memory_file(), before + 10);
      const std::uintmax_t left = fs::file_size(memory_file());

      clock_->advance(1ms);
      const auto again = world::memory_append(*world_, Kind::Conversation, "owner: a story?", world::await_reply);
      ASSERT_FALSE(again.has_value());
      ASSERT_TRUE(again.error().file);
      EXPECT_EQ(*again.error().file, std::errc::io_error);
      EXPECT_EQ(fs::file_size(memory_file()), left) << "nothing is written after what could not be cut";
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }

    ::testing::internal::CaptureStderr();
    clock_->advance(1ms);
    ASSERT_TRUE(world::memory_append(*world_, Kind::Conversation, "owner: a story?", world::await_reply));
    append(Kind::Conversation, "self: once upon a time");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("past its log that no waiting entry matches — cut away\n"));
    if (!whole) {
      EXPECT_THAT(err, HasSubstr("dozez: v-test: memory.vmem held 10 bytes past its log"));
    }
    for (const char* text : {"owner: how are you?", "self: fine", "owner: a story?", "self: once upon a time"}) {
      said.emplace_back(text);
    }
    EXPECT_EQ(texts(log()), said);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reloaded(), log());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(verifies(reloaded()));
    EXPECT_FALSE(fs::exists(home_.path() / "memory.vmem.damaged"));
  }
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

// Short of descriptors, what the Vesk says waits for memory.vmem in the order it was said, and
// the owner's line is refused with the file's error rather than kept out of order. Once
// descriptors are back, the next line writes the waiting entries first, each once, with the time
// each was said: the file and the log agree and the chain verifies.
TEST_F(WorldMemoryLog, EntriesSaidShortOfDescriptorsWaitAndAreWrittenInOrderBeforeTheNextLine) {
  say("owner: hello");
  auto stream = open_stream();
  ::testing::internal::CaptureStderr();
  std::expected<std::uint64_t, NotKept> refused;
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    EXPECT_EQ(append(Kind::Conversation, "self[groq|m]: Hello back."), std::nullopt);
    EXPECT_EQ(append(Kind::System, "tool web_search {}"), std::nullopt);
    clock_->advance(1ms);
    refused = world::memory_append(*world_, Kind::Conversation, "owner: are you there?", world::await_reply);
    EXPECT_EQ(append(Kind::Conversation, "self: Still here."), std::nullopt);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dozez: FAILED to persist memory block: Too many open files\n"
            "dozez: v-test: memory entry held until memory.vmem takes it (1 waiting)\n"
            "dozez: cannot persist state: Too many open files\n"
            "dozez: v-test: memory.mark did not take the memory's marks: Too many open files\n"
            "dozez: v-test: memory entry held until memory.vmem takes it (2 waiting)\n"
            "dozez: v-test: memory entry held until memory.vmem takes it (3 waiting)\n");
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().file);
  EXPECT_EQ(refused.error().file->value(), EMFILE);
  EXPECT_TRUE(world_->state().lock()->conversation.owner_lines_waiting.empty());

  // Waiting, they are in no summary, read or file yet.
  EXPECT_EQ(texts(log()), std::vector<std::string>{"owner: hello"});
  EXPECT_EQ(reloaded(), log());
  EXPECT_EQ(memory_view(*world_)->blocks, 1u);
  // A clear now counts them as said before it.
  clear_chat(*world_);

  clock_->advance(1ms);
  const auto at = world::memory_append(*world_, Kind::Conversation, "owner: you there?", world::await_reply);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, 4u);
  const mem::MemoryLog now = log();
  EXPECT_EQ(texts(now), (std::vector<std::string>{"owner: hello", "self[groq|m]: Hello back.", "tool web_search {}",
                                                  "self: Still here.", "owner: you there?"}));
  for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].header.sequence, i);
  EXPECT_EQ(now[1].header.time_ms, kFirstEntryMs + 2);
  EXPECT_EQ(now[2].header.time_ms, kFirstEntryMs + 3);
  EXPECT_EQ(now[3].header.time_ms, kFirstEntryMs + 5);
  EXPECT_EQ(now[4].header.time_ms, kFirstEntryMs + 6);
  EXPECT_EQ(reloaded(), now);
  EXPECT_TRUE(verifies(reloaded()));
  // One memory.update for all that the line's hold wrote.
  EXPECT_EQ(stream->first_event(), update_for(now));
  const auto chat = chat_history(*world_);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].text, "you there?");
}

// With nothing more said, the World writes what waits itself once the shortage has passed.
TEST_F(WorldMemoryLog, HeldEntriesAreWrittenByTheWorldOnceTheShortagePasses) {
  world_ = make_world(home_.path(), events_, "v-test", rt_.executor());
  say("owner: hello");
  auto stream = open_stream();
  ::testing::internal::CaptureStderr();
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    append(Kind::Conversation, "self[groq|m]: Hello back.");
  }
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(steady_->wait_for_sleepers(1));
  steady_->advance(kFirstHeldRetry);
  ASSERT_TRUE(testing::eventually([&] { return log().size() == 2; }, 30s));
  const mem::MemoryLog now = log();
  EXPECT_EQ(texts(now), (std::vector<std::string>{"owner: hello", "self[groq|m]: Hello back."}));
  EXPECT_EQ(reloaded(), now);
  EXPECT_TRUE(verifies(now));
  EXPECT_EQ(stream->first_event(), update_for(now));
  // Its task is over: nothing holds the World but the test.
  EXPECT_TRUE(testing::eventually([&] { return world_.use_count() == 1; }, 30s));
  EXPECT_FALSE(world_->state().lock()->memory.held_retry);
}

// A shortage that never passes: a bounded number wait, a line past them is lost with its line,
// and the exit says how many it could not write. What the exit can write, it writes, and then the
// Vesk's line that tells the owner how many were lost.
TEST_F(WorldMemoryLog, AShortageThatNeverPassesHoldsABoundedFewAndTheExitSaysWhatIsLost) {
  say("owner: hello");
  ::testing::internal::CaptureStderr();
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    for (std::size_t i = 0; i <= kMaxHeldEntries; ++i) append(Kind::Knowledge, "fact " + std::to_string(i));
    write_held_at_exit(*world_);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("(" + std::to_string(kMaxHeldEntries) + " waiting)\n"));
  EXPECT_THAT(err, HasSubstr("dozez: v-test: a memory entry not kept — " + std::to_string(kMaxHeldEntries) +
                             " memory entries already wait for memory.vmem\n"));
  EXPECT_THAT(err, HasSubstr("dozez: v-test: " + std::to_string(kMaxHeldEntries) +
                             " memory entries never written to memory.vmem — lost with this exit "
                             "(Too many open files)\n"));
  EXPECT_TRUE(world_->state().lock()->memory.held.empty());
  EXPECT_EQ(reloaded(), log());
  ASSERT_EQ(log().size(), 1u);

  // Once the file takes records again, the exit writes what waits.
  ::testing::internal::CaptureStderr();
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    append(Kind::Knowledge, "a late fact");
  }
  (void)::testing::internal::GetCapturedStderr();
  write_held_at_exit(*world_);
  EXPECT_EQ(texts(log()),
            (std::vector<std::string>{"owner: hello", "a late fact",
                                      "self: " + std::to_string(kMaxHeldEntries + 1) +
                                          " memory entries never reached memory.vmem (Too many open files) and "
                                          "are lost."}));
  EXPECT_EQ(reloaded(), log());
  EXPECT_TRUE(verifies(log()));
  EXPECT_EQ(nlohmann::json::parse(read_text(home_.path() / store::kStateFile)).value("memory_lost", 0u), 0u)
      << "told, the loss is no longer owed";
}

// A file that takes nothing for good: an entry found with kMaxHeldEntries waiting is lost and the
// owner reads so in the chat, as they read what the exit could not write. Neither line is in the
// log, which still agrees with the file and verifies.
TEST_F(WorldMemoryLog, WhatTheFileNeverTakesIsToldInTheOwnersChat) {
  say("owner: hello");
  auto stream = open_stream();
  const testing::WriteRefusal full = testing::write_refusals()[1];
  ASSERT_EQ(full.error, ENOSPC);
  {
    testing::RefusedWrites refusing(memory_file(), full);
    ASSERT_TRUE(refusing.holds());
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i <= kMaxHeldEntries; ++i) append(Kind::Knowledge, "fact " + std::to_string(i));
    write_held_at_exit(*world_);
    (void)::testing::internal::GetCapturedStderr();
  }
  const std::string ts = std::to_string(runtime::unix_millis(*clock_));
  const auto line = [&](const std::string& id, const std::string& text) {
    return std::vector<std::string>{
        R"({"kind":"chat.token","veskId":"v-test","messageId":")" + id + R"(","token":)" +
            nlohmann::json(text).dump() + "}",
        R"({"kind":"chat.done","veskId":"v-test","messageId":")" + id + R"(","narration":false,"ts":)" + ts +
            R"(,"announcement":false})"};
  };
  std::vector<std::string> told = line("m1", "I could not keep my last memory: memory.vmem takes nothing just now "
                                             "(No space left on device).");
  for (std::string& event : line("m2", std::to_string(kMaxHeldEntries) +
                                           " memory entries never reached memory.vmem (No space left on device) "
                                           "and are lost with this exit."))
    told.push_back(std::move(event));
  ASSERT_TRUE(stream->wait_for(told.size()));
  EXPECT_EQ(stream->events(), told);
  EXPECT_TRUE(world_->state().lock()->memory.held.empty());
  EXPECT_EQ(texts(log()), std::vector<std::string>{"owner: hello"});
  EXPECT_EQ(reloaded(), log());
  EXPECT_TRUE(verifies(reloaded()));
  // Counted where the next start finds them, the held mark taken back.
  const auto stored = nlohmann::json::parse(read_text(home_.path() / store::kStateFile));
  EXPECT_EQ(stored.value("memory_lost", 0u), kMaxHeldEntries + 1);
  EXPECT_EQ(stored.value("memory_lost_why", ""), "No space left on device");
  EXPECT_EQ(stored.value("memory_held_at", nlohmann::json()), nullptr);
}

// A clear while entries wait counts them as said before it, but state.json gets the mark no
// further than the log the file holds: if they never reach it (the process killed meanwhile), the
// next line after a restart is not hidden. Once they are written, state.json counts them too.
TEST_F(WorldMemoryLog, AClearWhileEntriesWaitIsWrittenToStateNoFurtherThanTheFile) {
  say("owner: hello");
  ::testing::internal::CaptureStderr();
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    append(Kind::Conversation, "self: hi");
    append(Kind::System, "tool web_search {}");
  }
  (void)::testing::internal::GetCapturedStderr();
  clear_chat(*world_);
  EXPECT_EQ(store::load_state(home_.path()).chat_cleared_before, 1u);
  EXPECT_TRUE(chat_history(*world_).empty());
  // Marked as waiting after the log's one entry, for a start that finds them never written.
  const auto held_at = [&] {
    return nlohmann::json::parse(read_text(home_.path() / store::kStateFile)).value("memory_held_at", nlohmann::json());
  };
  EXPECT_EQ(held_at(), 1);

  say("owner: after the clear");
  ASSERT_EQ(log().size(), 4u);
  EXPECT_EQ(store::load_state(home_.path()).chat_cleared_before, 3u);
  EXPECT_EQ(held_at(), nullptr);
  const auto chat = chat_history(*world_);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].text, "after the clear");
}

// A waiting entry that can no longer be sealed is dropped with its line; the clear mark that
// counted it comes back by one, so the entry said next is not hidden.
TEST_F(WorldMemoryLog, AWaitingEntryDroppedUnsealedHidesNothingSaidAfterTheClear) {
  say("owner: hello");
  ::testing::internal::CaptureStderr();
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    append(Kind::Conversation, "self: hi");
  }
  (void)::testing::internal::GetCapturedStderr();
  clear_chat(*world_);
  world_->state().lock()->keys.lanes.sealed.reset();

  ::testing::internal::CaptureStderr();
  append(Kind::System, "tool web_search {}");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dozez: memory append failed: MissingLaneKey\n");
  EXPECT_EQ(log().size(), 2u);
  const auto turns = chat_turns(*world_->state().lock(), kChatHistoryTurns);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].role, "tool");
  EXPECT_EQ(turns[0].content, "web_search");
}

TEST_F(WorldMemoryLog, AWorldWithoutAFolderKeepsItsMemoryInMemoryOnly) {
  const fs::path stray = fs::current_path() / store::kMemoryFile;
  const bool existed = fs::exists(stray);
  auto bare = make_world({}, events_);
  world::memory_append(*bare, Kind::Conversation, "owner: hi");
  EXPECT_EQ(bare->state().lock()->memory.log.size(), 1u);
  EXPECT_EQ(fs::exists(stray), existed);
}

// A Vesk opened from its folder as a start opens it, with no tasks of its own.
class MemoryLossAtOpening : public testing::DataDirTest {
 protected:
  fs::path home() const { return vesk_folder(testing::id_at(testing::kPhrase, 0)); }
  WorldPtr start() {
    fs::create_directories(home());
    auto world =
        world::open(data(), home(), vesk::SecureString(testing::kPhrase), oracle_, 0, WorldContext{events_, {}, clock_});
    if (!world) throw std::runtime_error(world.error().message());
    return *world;
  }
  // A start, the owner's "hello", then kMaxHeldEntries entries held while memory.vmem is full and
  // one more lost past them; memory.vmem takes records again as the World is given back.
  WorldPtr start_with_a_loss_waiting() {
    WorldPtr world = start();
    memory_append(*world, mem::MemoryKind::Conversation, "owner: hello");
    testing::RefusedWrites refusing(world->home() / store::kMemoryFile, testing::write_refusals()[1]);
    EXPECT_TRUE(refusing.holds());
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i <= kMaxHeldEntries; ++i) {
      memory_append(*world, mem::MemoryKind::Conversation, "self: waiting " + std::to_string(i));
    }
    (void)::testing::internal::GetCapturedStderr();
    return world;
  }
  static std::vector<std::string> texts(World& world) {
    auto s = world.state().lock();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s->memory.log.size(); ++i) {
      const auto text = mem::open_entry(s->memory.log, i, s->keys.lanes);
      out.emplace_back(text ? std::string(text->begin(), text->end()) : "<unopened>");
    }
    return out;
  }

  vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  EventSender events_{16};
  std::shared_ptr<runtime::ManualWallClock> clock_ = std::make_shared<runtime::ManualWallClock>(kFirstEntryMs);
};

// A start tells the owner what the last run lost, and state.json refuses the write that takes the
// loss back: the line that told it is in the log all the same, and the next start does not tell
// it again.
TEST_F(MemoryLossAtOpening, ALossIsToldOnceWhenStateJsonRefusesToTakeItBack) {
  const std::string told = "self: 1 memory entry never reached memory.vmem (No space left on device) and is lost.";
  {
    WorldPtr world = start();
    memory_append(*world, mem::MemoryKind::Conversation, "owner: hello");
    testing::RefusedWrites refusing(world->home() / store::kMemoryFile, testing::write_refusals()[1]);
    ASSERT_TRUE(refusing.holds());
    ::testing::internal::CaptureStderr();
    memory_append(*world, mem::MemoryKind::Conversation, "self: words the file never took");
    write_held_at_exit(*world);
    (void)::testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(store::load_state(home()).memory_lost, 1u);
  {
    testing::FailingFileCalls failing(home() / store::kStateFile, {.rename = true});
    ::testing::internal::CaptureStderr();
    WorldPtr told_at = start();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("dozez: cannot persist state: Input/output error\n"));
    EXPECT_GE(failing.failed(), 1);
    EXPECT_EQ(texts(*told_at), (std::vector<std::string>{"owner: hello", told}));
  }
  WorldPtr next = start();
  EXPECT_EQ(texts(*next), (std::vector<std::string>{"owner: hello", told}));
  memory_append(*next, mem::MemoryKind::Conversation, "owner: and now?");
  EXPECT_EQ(texts(*start()), (std::vector<std::string>{"owner: hello", told, "owner: and now?"}));
}

// A loss counted while entries still wait for memory.vmem, and the daemon killed once the file took
// them but before the line that tells the loss: the log grew, yet the next start still tells it.
TEST_F(MemoryLossAtOpening, ALossCountedWhileEntriesWaitIsToldThoughTheFileTookThemBeforeAKill) {
  const fs::path state_file = home() / store::kStateFile;
  std::string state_at_kill;
  {
    WorldPtr world = start_with_a_loss_waiting();
    ASSERT_EQ(store::load_state(home()).memory_lost, 1u);
    state_at_kill = testing::read_text(state_file);
    ::testing::internal::CaptureStderr();
    write_held_at_exit(*world);
    (void)::testing::internal::GetCapturedStderr();
  }
  // The disk as a kill left it: every waiting entry written, the line that tells the loss not yet,
  // and state.json as it was while they waited.
  const mem::MemoryLog written = store::load_memory(home());
  ASSERT_EQ(written.size(), kMaxHeldEntries + 2);
  const fs::path memory = home() / store::kMemoryFile;
  fs::resize_file(memory, fs::file_size(memory) - 4 - mem::encode_entry(written.back()).size());
  testing::write_text(state_file, state_at_kill);

  ::testing::internal::CaptureStderr();
  WorldPtr next = start();
  (void)::testing::internal::GetCapturedStderr();
  const std::vector<std::string> texts_now = texts(*next);
  ASSERT_EQ(texts_now.size(), kMaxHeldEntries + 2);
  EXPECT_EQ(texts_now.back(), "self: 1 memory entry never reached memory.vmem (No space left on device) and is lost.");
}

// A loss counted while entries wait for memory.vmem, the daemon killed before they reach it, and
// state.json refusing the writes of the next start. The marks then count entries that died with
// the killed run; the start writes them anew without those before it tells the loss (memory.mark
// takes them where state.json does not; where nothing takes them, the line waits), so that no
// later start finds the loss untold. Told once, whatever the starts after it.
TEST_F(MemoryLossAtOpening, ALossCountedWhileEntriesWaitThatDieWithAKillIsToldOnce) {
  const std::string told =
      "self: 1 memory entry never reached memory.vmem (No space left on device) and is lost. What I said while "
      "memory.vmem took nothing was still waiting for it when the daemon stopped, and is lost.";
  for (const bool mark_file : {true, false}) {
    SCOPED_TRACE(mark_file ? "memory.mark takes the marks" : "no memory.mark to be had");
    fs::remove_all(home());
    // Killed with kMaxHeldEntries waiting and one lost past them: nothing more is written.
    (void)start_with_a_loss_waiting();
    ASSERT_EQ(store::load_state(home()).memory_lost, 1u);
    if (!mark_file) {
      fs::remove(home() / store::kMarkFile);
      fs::create_directory(home() / store::kMarkFile);
    }
    {
      testing::FailingFileCalls failing(home() / store::kStateFile, {.rename = true});
      ::testing::internal::CaptureStderr();
      WorldPtr first = start();
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_GE(failing.failed(), 1);
      std::vector<std::string> expected{"owner: hello"};
      if (mark_file) expected.push_back(told);
      EXPECT_EQ(texts(*first), expected);
    }
    for (int opening = 0; opening < 2; ++opening) {
      ::testing::internal::CaptureStderr();
      WorldPtr next = start();
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_EQ(texts(*next), (std::vector<std::string>{"owner: hello", told})) << opening;
    }
  }
}

// A full disk: memory.vmem and state.json both refuse for want of space while the Vesk's reply
// waits, and at the exit that would count it lost. memory.mark, reserved as the log opened and
// written in place, keeps that entries wait and how many the exit lost: once space is free, the
// next start tells the loss in the chat history, once.
TEST_F(MemoryLossAtOpening, ALossOnAFullDiskIsToldInTheChatAtTheNextStart) {
  {
    WorldPtr world = start();
    memory_append(*world, mem::MemoryKind::Conversation, "owner: hello");
    ASSERT_TRUE(persist_state(*world, *world->state().lock()));
    testing::RefusedWrites refusing(world->home() / store::kMemoryFile, testing::write_refusals()[1]);
    ASSERT_TRUE(refusing.holds());
    testing::FailingFileCalls failing(home() / store::kStateFile, {.rename = true}, ENOSPC);
    ::testing::internal::CaptureStderr();
    memory_append(*world, mem::MemoryKind::Conversation, "self[openai|m]: Hello there.");
    write_held_at_exit(*world);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("dozez: cannot persist state: No space left on device\n"));
    EXPECT_GE(failing.failed(), 2);
  }
  EXPECT_EQ(store::load_state(home()).memory_lost, 0u) << "state.json took nothing of it";
  for (int opening = 0; opening < 2; ++opening) {
    WorldPtr world = start();
    const std::vector<ChatLine> chat = chat_history(*world);
    ASSERT_EQ(chat.size(), 2u) << opening;
    EXPECT_EQ(chat[0].text, "hello");
    EXPECT_EQ(chat[1].role, "vesk");
    EXPECT_EQ(chat[1].text, "1 memory entry never reached memory.vmem (No space left on device) and is lost.");
  }
}

// What the opening cannot settle of memory.vmem (a torn tail it can neither cut off nor set
// aside, a damaged last record or a corrupt file it cannot set aside) stays out of the log, and
// nothing is written behind it: the complete entries before it are in view, the owner's line is
// refused with the file's error and what the Vesk says waits. Once the file lets it, the next line
// settles it first; a restart finds every entry and the line answered, and the log verifies.
TEST_F(MemoryLossAtOpening, WhatTheOpeningCannotSettleOfTheFileKeepsTheEntriesAndRefusesLinesUntilItCan) {
  const auto length_bytes = [](std::size_t n) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
  };
  struct Case {
    std::string what;
    testing::FailingCalls calls;
    std::size_t kept;  // of the two entries written
    bool set_aside;    // the file goes aside once it can
  };
  const std::vector<Case> cases = {
      {"a torn tail", {.ftruncate = true, .rename_away = true}, 2, false},
      {"a damaged last record", {.rename_away = true}, 1, true},
      {"a corrupt file", {.rename_away = true}, 0, true},
  };
  const fs::path file = home() / store::kMemoryFile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home());
    std::vector<std::string> before;
    {
      WorldPtr world = start();
      memory_append(*world, mem::MemoryKind::Conversation, "owner: hello");
      memory_append(*world, mem::MemoryKind::Conversation, "self: hi");
      before = texts(*world);
    }
    std::string damaged = testing::read_text(file);
    const mem::MemoryLog whole = store::load_memory(home());
    if (c.what == "a torn tail") {
      damaged += length_bytes(300);
    } else if (c.what == "a damaged last record") {
      const std::size_t last = mem::encode_entry(whole.back()).size();
      for (std::size_t i = damaged.size() - last; i < damaged.size(); ++i) damaged[i] = static_cast<char>(i * 167 + 13);
    } else {
      damaged.replace(0, 5, "VMEM2");
    }
    testing::write_text(file, damaged);

    const auto line = [](World& world, std::string_view text) {
      return memory_append(world, mem::MemoryKind::Conversation, text, [](WorldState&, std::uint64_t) {});
    };
    {
      std::optional<testing::FailingFileCalls> failing;
      failing.emplace(file, c.calls);
      ::testing::internal::CaptureStderr();
      WorldPtr world = start();
      const auto refused = line(*world, "owner: are you there?");
      EXPECT_EQ(memory_append(*world, mem::MemoryKind::Conversation, "self: I am here."), std::nullopt);
      EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("nothing is written to memory.vmem until"));
      EXPECT_GE(failing->failed(), 1);
      failing.reset();
      EXPECT_EQ(texts(*world), std::vector<std::string>(before.begin(), before.begin() + c.kept));
      ASSERT_FALSE(refused.has_value());
      ASSERT_TRUE(refused.error().file);
      EXPECT_EQ(refused.error().file->value(), EIO);
      EXPECT_EQ(testing::read_text(file), damaged) << "nothing written behind the damage";

      // Once the file lets it, the next line settles it first, then writes what waited and itself.
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(line(*world, "owner: and now?").has_value());
      (void)::testing::internal::GetCapturedStderr();
    }
    ::testing::internal::CaptureStderr();
    WorldPtr again = start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> expected(before.begin(), before.begin() + c.kept);
    expected.push_back("self: I am here.");
    expected.push_back("owner: and now?");
    EXPECT_EQ(texts(*again), expected);
    {
      auto s = again->state().lock();
      EXPECT_TRUE(mem::verify_chain(s->memory.log, s->keys.agent_key.public_key(), &s->keys.lanes));
    }
    EXPECT_EQ(fs::exists(home() / "memory.vmem.damaged"), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(testing::read_text(home() / "memory.vmem.damaged"), damaged);
    }
  }
}

}  // namespace
}  // namespace dozez::world
