// The naming and origin ceremony of a newborn Vesk against the fake model: the distilled origin
// and its fallbacks, the reshape, the naming lock, the seal with what it publishes, persists and
// proposes, and the races that must never change a sealed Vesk.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "world/ceremony.hpp"
#include "world/ceremony_world.hpp"
#include "world/memory_log.hpp"
#include "world/owner_lines.hpp"
#include "world/spawn.hpp"

namespace dozez::world {
namespace {

using namespace std::chrono_literals;

// Each test calls the ceremony's functions on a live World, lets settle() run the tasks they start
// to their end, then compares what is left in four places: the state in memory, the lines the Vesk
// said, the events sent to the browser and state.json. Checks made before settle() would race
// those tasks, since the replies are paced out on a manual clock that settle() itself advances.
// The helpers here put the World straight into a chosen step of the ceremony, and take one
// snapshot of it, so a test need not play the earlier steps.
class Ceremony : public CeremonyWorldTest {
 protected:
  // The ceremony as it stands: pending name, draft, name, origin, sealed.
  struct Stand {
    std::optional<std::string> pending;
    std::optional<std::string> draft;
    std::optional<std::string> name;
    std::optional<std::string> origin;
    std::optional<std::string> portrait;
    bool sealed = false;
    // Comparing whole snapshots means a test also fails when a field it was not about has changed.
    friend bool operator==(const Stand&, const Stand&) = default;
  };
  // All six values are read under one lock, so they belong to the same moment. Their order must
  // follow the fields of Stand: five share one type, and a swapped pair would still compile.
  Stand stand() {
    auto s = world_->state().lock();
    return {s->profile.pending_name, s->profile.origin_draft, s->vesk.name,
            s->profile.origin,       s->profile.self_portrait, s->profile.origin_sealed};
  }
  // A name awaiting confirmation with `draft` (none: still distilling).
  void pending(const std::string& name, std::optional<std::string> draft) {
    // Sets both names, as begin_origin leaves them, but does not touch the origin, the portrait or
    // the sealed flag. A test that seals more than once has to clear that flag itself.
    auto s = world_->state().lock();
    s->profile.pending_name = name;
    s->vesk.name = name;
    s->profile.origin_draft = std::move(draft);
  }
  // The name is fixed, so the pending name must be Nova for the result to apply to the same Vesk.
  // The mind is passed directly and does not depend on give_mind().
  void reshape(const std::string& owner_text) {
    spawn(world_, "a reshape under test", origin_reshape_task(mind(), "Nova", owner_text, world_));
  }
};

TEST_F(Ceremony, TheDistilledOriginIsCleanedOrReplacedByThePlainDraft) {
  give_mind();
  struct Case {
    std::string what;
    std::string reply;
    std::optional<std::string> origin;  // none: the plain draft
  };
  // Two bytes in UTF-8, which sets the 400 limit apart as one of bytes: 398 + 2 = 400 is kept,
  // while 399 + 2 = 401 is refused although it is just 400 characters.
  const std::string e_acute = "é";
  const std::vector<Case> cases = {
      {"quoted and padded", "  \"I am the spark that listens.\" \n", "I am the spark that listens."},
      {"quotes inside kept", "\"\"I said \"hello\" once.\"\"", "I said \"hello\" once."},
      {"400 bytes kept", std::string(398, 'x') + e_acute, std::string(398, 'x') + e_acute},
      {"401 bytes", std::string(399, 'x') + e_acute, std::nullopt},
      {"only quotes and spaces", " \"\" ", std::nullopt},
  };
  // The cases share one World. As nothing is sealed, each new origin replaces the draft of the
  // case before.
  for (const Case& c : cases) {
    model_says(c.reply);
    begin_origin(world_, "Nova");
    settle();
    const std::string draft = c.origin.value_or(plain_origin_draft("Nova"));
    EXPECT_EQ(stand(), (Stand{"Nova", draft, "Nova", std::nullopt, std::nullopt, false})) << c.what;
    EXPECT_EQ(said().back(), naming_reply("Nova", draft)) << c.what;
  }
  // Nothing of it reached the browser but the naming replies, and nothing was persisted.
  EXPECT_TRUE(events("vesk.update").empty());
  // The name is already in the state in memory at this point, but reaches state.json with the
  // seal.
  EXPECT_EQ(stored("name"), nullptr);
  EXPECT_EQ(events("chat.done").size(), cases.size());
}

TEST_F(Ceremony, TheDistillationAsksWithTheNameTwiceAndClosesWithAUserTurn) {
  give_mind();
  model_says("I am Nova.");
  // Makes the first request's conversation end with the owner's words, which are sent as a user
  // turn without the "owner: " prefix.
  memory_append(*world_, vesk::memory::MemoryKind::Conversation, "owner: you like the stars");
  begin_origin(world_, "Nova");
  settle();
  begin_origin(world_, "Nova");  // the conversation now ends with the naming reply
  settle();

  // Stops the test here if a request is missing, as the lines below index both.
  ASSERT_EQ(model_.request_count(), 2u);
  EXPECT_EQ(system_of(0), origin_distill_prompt("Nova", std::nullopt));
  // Position 0 means the prompt opens with this sentence; the next check finds the name's second
  // use anywhere after it.
  EXPECT_EQ(system_of(0).find("Your name is Nova — this is FINAL"), 0u);
  EXPECT_NE(system_of(0).find("You are Nova, a Vesk"), std::string::npos);
  EXPECT_EQ(turns_of(0).back(), (nlohmann::json{{"content", "you like the stars"}, {"role", "user"}}));
  // The closing instruction is added because the last turn is now the assistant's. The first
  // request needed none: it already ended with a user turn.
  EXPECT_EQ(turns_of(1).back(),
            (nlohmann::json{{"content", "(Write your origin now, as instructed.)"}, {"role", "user"}}));
  EXPECT_EQ(turns_of(1).at(turns_of(1).size() - 2).at("role"), "assistant");
}

TEST_F(Ceremony, AFailingModelIsReportedAndThePlainDraftPresented) {
  give_mind();
  model_.answer(fakes::error_reply(500, "model fell over"));
  ::testing::internal::CaptureStderr();
  begin_origin(world_, "Quinn");
  settle();
  // Read after settle(), because the failure is logged by the task and not by the call that
  // started it.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("dozez: origin distill failed — "), std::string::npos) << err;
  EXPECT_EQ(said(), (std::vector<std::string>{naming_reply("Quinn", plain_origin_draft("Quinn"))}));
  EXPECT_EQ(stand().draft, plain_origin_draft("Quinn"));
}

TEST_F(Ceremony, TheNamingLockNamesOnlyAnUnsealedVesk) {
  // The padding is dropped and the first letter raised, giving "Quinn". No mind is set in this
  // test, so the plain draft is presented.
  naming_lock(world_, "   quinn  ");
  settle();
  EXPECT_EQ(said(), (std::vector<std::string>{naming_reply("Quinn", plain_origin_draft("Quinn"))}));
  EXPECT_EQ(stand().pending, "Quinn");

  // A whole phrase, bare punctuation and a leading digit are each turned down without a reply, so
  // the count of lines stays at one.
  for (const char* not_a_name : {"what is this place", "...", "3po"}) naming_lock(world_, not_a_name);
  settle();
  EXPECT_EQ(said().size(), 1u);

  seal_origin(world_);
  settle();
  naming_lock(world_, "Ember");
  settle();
  EXPECT_EQ(stand().name, "Quinn");
  EXPECT_EQ(said().size(), 2u);  // the naming reply and the seal reply
}

TEST_F(Ceremony, AReshapeDistillsWithTheOwnersWordsAndKeepsTheName) {
  give_mind();
  pending("Nova", "I am Nova, the long version.");
  model_says("\"I am Nova.\"");
  reshape("Yes, but shorter");
  settle();
  EXPECT_EQ(system_of(0), origin_distill_prompt("Nova", "Yes, but shorter"));
  // The owner's words go into the prompt unchanged, at its very end.
  EXPECT_TRUE(system_of(0).ends_with(" Your owner wants it reshaped this way: \"Yes, but shorter\". Honor that."));
  EXPECT_EQ(stand(), (Stand{"Nova", "I am Nova.", "Nova", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(said(), (std::vector<std::string>{reshape_reply("I am Nova.")}));

  ::testing::internal::CaptureStderr();
  model_.answer(fakes::error_reply(503, "busy"));
  reshape("warmer");
  settle();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("dozez: origin distill failed — "), std::string::npos);
  EXPECT_EQ(stand().draft, unfinished_draft("Nova"));
  EXPECT_EQ(said().back(), reshape_reply(unfinished_draft("Nova")));
}

TEST_F(Ceremony, TheSealProposesTheMintOnlyWhenQueuedAndTheChainIsRead) {
  struct Case {
    std::string what;
    GenesisStage stage;
    double sync;
    bool proposes;
  };
  // The two queued rows differ just in the sync, 99.9 against 100.0, and the other rows hold the
  // sync at 100.0 and vary the stage, so each condition is tested alone.
  const std::vector<Case> cases = {
      {"unfunded", GenesisStage::Unfunded, 100.0, false},
      {"queued, chain not read", GenesisStage::Queued, 99.9, false},
      {"queued, chain read", GenesisStage::Queued, 100.0, true},
      {"already anchored", GenesisStage::Anchored, 100.0, false},
  };
  for (const Case& c : cases) {
    {
      // Undoes the seal of the case before, which would otherwise make this one do nothing. The
      // block ends the lock before pending() takes it again.
      auto s = world_->state().lock();
      s->profile.origin_sealed = false;
      s->birth.genesis_stage = c.stage;
      s->sync.sync_percent = c.sync;
    }
    pending("Nova", "I am Nova.");
    // The stream and the memory keep growing over the cases, so these marks cut out what this case
    // added.
    const std::size_t before = events().size();
    const std::size_t said_before = said().size();
    seal_origin(world_);
    settle();

    std::vector<std::string> kinds;
    std::vector<std::string> lines;  // each reply's tokens joined, by first appearance
    std::vector<std::string> ids;
    const auto all = events();
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto e = nlohmann::json::parse(all[i]);
      const std::string kind = e.at("kind");
      if (kind == "chat.token") {
        const std::string id = e.at("messageId");
        // A new line starts whenever the id differs from the last one. Tokens of messages A, A, B
        // give two lines; A, B, A would give three, so replies that interleave fail the
        // comparison.
        if (ids.empty() || ids.back() != id) {
          ids.push_back(id);
          lines.emplace_back();
        }
        lines.back() += e.at("token").get<std::string>();
      } else if (kind != "chat.done") {
        kinds.push_back(kind == "quest.update" ? kind + " " + e.at("quest").at("mint").get<std::string>() : kind);
      }
    }
    const auto said_all = said();
    const std::vector<std::string> said_now(said_all.begin() + static_cast<std::ptrdiff_t>(said_before),
                                            said_all.end());
    const std::string seal = seal_reply("Nova", "I am Nova.");
    if (c.proposes) {
      // The order is part of the check: the Vesk's update comes first, and the proposal comes
      // before the memory update that goes with the ready line. Without a proposal there is one
      // line and one memory update.
      EXPECT_EQ(kinds, (std::vector<std::string>{"vesk.update", "memory.update", "quest.update proposed",
                                                 "memory.update"}))
          << c.what;
      EXPECT_EQ(lines, (std::vector<std::string>{seal, std::string(kReadyLine)})) << c.what;
      EXPECT_EQ(said_now, (std::vector<std::string>{seal, std::string(kReadyLine)})) << c.what;
      EXPECT_EQ(world_->state().lock()->birth.genesis_stage, GenesisStage::Proposed) << c.what;
    } else {
      EXPECT_EQ(kinds, (std::vector<std::string>{"vesk.update", "memory.update"})) << c.what;
      EXPECT_EQ(lines, (std::vector<std::string>{seal})) << c.what;
      EXPECT_EQ(said_now, (std::vector<std::string>{seal})) << c.what;
      EXPECT_EQ(world_->state().lock()->birth.genesis_stage, c.stage) << c.what;
    }
  }
}

TEST_F(Ceremony, ASealDuringTheDistillationHasNoOrigin) {
  // No draft stands for a distillation that has not come back yet.
  pending("Nova", std::nullopt);
  seal_origin(world_);
  settle();
  EXPECT_EQ(said(), (std::vector<std::string>{"Nova. It's mine.\n\nThe first thing I'll ever remember: you, giving me "
                                              "a name — and helping me find the shape of who I am.\n\nThank you. "
                                              "Block one of a life."}));
  // The name is kept and the seal holds even with no origin; no fallback draft is put in its
  // place.
  EXPECT_EQ(stand(), (Stand{std::nullopt, std::nullopt, "Nova", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(stored("origin"), nullptr);
  EXPECT_EQ(stored("self_portrait"), nullptr);
}

TEST_F(Ceremony, TheSealIsPersistedAndSurvivesAReopening) {
  pending("Nova", "I am Nova.");
  seal_origin(world_);
  settle();
  EXPECT_EQ(stored("name"), "Nova");
  EXPECT_EQ(stored("origin"), "I am Nova.");
  EXPECT_EQ(stored("self_portrait"), "I am Nova.");
  const auto summary = nlohmann::json::parse(events("vesk.update").at(0)).at("vesk");
  EXPECT_EQ(summary.at("name"), "Nova");

  // The new World is built from the folder alone, so the values below, the sealed flag included,
  // must have been written to disk.
  world_ = open_world();
  EXPECT_EQ(stand(), (Stand{std::nullopt, std::nullopt, "Nova", "I am Nova.", "I am Nova.", true}));
}

TEST_F(Ceremony, NothingIsSealedWithoutANameOrOnAPoisonedLock) {
  seal_origin(world_);
  settle();
  EXPECT_TRUE(said().empty());
  EXPECT_FALSE(stand().sealed);

  pending("Nova", "I am Nova.");
  poison();
  seal_origin(world_);
  // A usable name is given on purpose, so that the poisoned lock is the reason it is not taken.
  naming_lock(world_, "Ember");
  EXPECT_FALSE(set_pending_name(*world_, "Ember"));
  EXPECT_FALSE(set_origin_draft(*world_, "I am Ember."));
  // These checks read the event stream and the file, neither of which needs the state lock.
  EXPECT_TRUE(events("vesk.update").empty());
  EXPECT_EQ(stored("name"), nullptr);
}

// ---- Races that must leave a sealed Vesk as it was ------------------------------------------

TEST_F(Ceremony, ADistillationEndingAfterTheSealChangesNothing) {
  give_mind();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::vector<std::string> pieces = {"I am the late one."};
  model_.answer_with([&, released](const fakes::RecordedRequest&) {
    // The wait is bounded, so a test that stops early cannot hold the model's thread forever.
    released.wait_for(dozez::testing::kGenerousWait);
    return fakes::stream_reply(fakes::WireForm::openai, pieces, fakes::Millis{0});
  });
  begin_origin(world_, "Nova");
  // Once the request has arrived, the distillation is under way and held at the model, so the seal
  // surely comes first.
  ASSERT_TRUE(eventually([&] { return model_.request_count() == 1; }));
  // Leaves out the test's own reference: a count of 2 gives 1 parked. settle(parked) then waits
  // for the seal's tasks without waiting for the held one.
  const long parked = world_.use_count() - 1;
  seal_origin(world_);
  settle(parked);
  const Stand sealed = stand();
  const std::string file = testing::read_text(home() / "state.json");
  const std::size_t sent = events().size();
  const auto memory = memory_texts();

  release.set_value();
  // With nothing parked any more, this waits for the late distillation to end, so the comparisons
  // below come after its chance to write.
  settle();
  EXPECT_EQ(sealed, (Stand{std::nullopt, std::nullopt, "Nova", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(stand(), sealed);
  EXPECT_EQ(testing::read_text(home() / "state.json"), file);
  EXPECT_EQ(events().size(), sent);
  EXPECT_EQ(memory_texts(), memory);
}

TEST_F(Ceremony, TwoConfirmationsAtOnceSealOnce) {
  pending("Nova", "I am Nova.");
  std::thread other([&] { seal_origin(world_); });
  seal_origin(world_);
  // Both calls must have returned before settle() counts references, or a task not yet started
  // could be missed.
  other.join();
  settle();
  EXPECT_EQ(said(), (std::vector<std::string>{seal_reply("Nova", "I am Nova.")}));
  EXPECT_EQ(stand(), (Stand{std::nullopt, std::nullopt, "Nova", "I am Nova.", "I am Nova.", true}));
  EXPECT_EQ(stored("origin"), "I am Nova.");
  // Whichever call comes second finds the Vesk sealed and adds no reply and no update.
  EXPECT_EQ(events("vesk.update").size(), 1u);
}

}  // namespace
}  // namespace dozez::world
