// The conversation routes over HTTP: the frame's order and lookups as a chat line meets them,
// and each route over the World operation it stands on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "support/descriptor_limit.hpp"
#include "support/poison.hpp"
#include "support/refused_writes.hpp"
#include "vesk/memory.hpp"
#include "world/memory_log.hpp"

namespace dozez::api::test {
namespace {

using json = nlohmann::json;
using Kind = vesk::memory::MemoryKind;

// Sends requests to the conversation routes and checks each answer against what the World then
// holds. The tests load Worlds with open_vesk, go in through the fixture's request helpers, and
// read the outcome back over the history route or straight from the World's state, memory log and
// files. Many routes answer 202 before or without any work being done, so the status alone proves
// little: tests that count model requests call settle first. How many Worlds are loaded matters
// throughout, since one loaded World also answers to ids it doesn't bear, while two are told apart
// by exact id.
class ConversationRoutes : public VeskApiTest {
 protected:
  // Scripts the fake model with the whole text as one piece of an openai stream. The naming test
  // uses it to let its calls complete; it counts requests and never looks at this text.
  void model_says(const std::string& text) {
    model_.answer(fakes::stream_reply(fakes::WireForm::openai, std::vector<std::string>{text}, fakes::Millis{0}));
  }
};

TEST_F(ConversationRoutes, FrameOrderWhileNoWorldIsLoaded) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
    int status;
  };
  const std::string chat = "/v1/vesks/abc/chat";
  // With no World loaded, a request that gets as far as the World lookup ends in 423, so any other
  // refusal shows a check that comes earlier. The body of 16 MiB plus one byte is all spaces,
  // which is no JSON either, yet it gets 413 and not 400: size is judged before parsing. The
  // unknown field "extra" does not stop a valid line, and select needs no loaded World.
  const std::vector<Case> cases = {
      {"no text", "POST", chat, "application/json", R"({"txt":"hi"})", 422},
      {"not JSON", "POST", chat, "text/plain", R"({"text":"hi"})", 415},
      {"too long", "POST", chat, "application/json", std::string(16u * 1024 * 1024 + 1, ' '), 413},
      {"broken JSON", "POST", chat, "application/json", R"({"text":)", 400},
      {"valid", "POST", chat, "application/json", R"({"text":"hi","extra":[1]})", 423},
      {"naming without name", "POST", "/v1/vesks/abc/naming/lock", "application/json", "{}", 422},
      {"history", "GET", "/v1/vesks/abc/chat/history", "", "", 423},
      {"clear", "POST", "/v1/vesks/abc/chat/clear", "", "", 423},
      {"reflect", "POST", "/v1/vesks/abc/reflect", "", "", 423},
      {"select", "POST", "/v1/vesks/abc/select", "", "", 202},
      {"not UTF-8", "GET", "/v1/vesks/%FF%FE/chat/history", "", "", 400},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    // Each case has a connection of its own, so a refusal that ends one cannot disturb the next. A
    // POST carries a body even when it is empty; a GET carries none.
    const Reply r = connect().request(c.method, c.path, headers,
                                      c.method == "POST" ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 423 || c.status == 202) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
}

TEST_F(ConversationRoutes, LookupsWithNoneOneAndTwoWorlds) {
  // With nothing loaded the answer is 423 for any id tried, not 404: there is no World to compare
  // the id with.
  EXPECT_EQ(chat(id_at(0), "anyone?").status, 423);

  // One loaded: a line under an id that names no Vesk reaches it.
  auto a = open_vesk(0);
  EXPECT_EQ(chat("no-such-vesk", "hello there").status, 202);
  // The log keeps the speaker as a prefix of the text; the history route strips it, as the next
  // check shows.
  EXPECT_EQ(memory_texts(a).front(), "owner: hello there");
  EXPECT_EQ(history("no-such-vesk")[0]["text"], "hello there");

  // Two loaded: exact ids only, case included.
  auto b = open_vesk(1);
  std::string upper = id_at(1);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without letters would equal its upper-case form, and the 404s below would then prove
  // nothing about case.
  ASSERT_NE(upper, id_at(1));
  // The same unknown id was answered 202 while one World was loaded; a second World takes that
  // fallback away.
  EXPECT_EQ(chat("no-such-vesk", "lost").status, 404);
  EXPECT_EQ(chat(upper, "lost").status, 404);
  EXPECT_EQ(get("/v1/vesks/" + upper + "/chat/history").status, 404);
  EXPECT_EQ(chat(id_at(1), "to b").status, 202);
  EXPECT_EQ(memory_texts(b).front(), "owner: to b");
  settle(a);
  settle(b);
}

TEST_F(ConversationRoutes, AGoneVesksIdStillReadsTheOneLeft) {
  auto a = open_vesk(0);
  auto b = open_vesk(1);
  EXPECT_EQ(chat(id_at(1), "I stay").status, 202);
  unload(a);
  // As a melt leaves it: the reads keep the single-World rule.
  settle(b);
  const json rows = history(id_at(0));
  // Stops the test on an empty history, since indexing a const json array past its end is
  // undefined.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["text"], "I stay");
}

TEST_F(ConversationRoutes, AGoneVesksIdRewritesNoSettingsButStillReadsTheOneLeft) {
  auto a = open_vesk(0);
  auto b = open_vesk(1);
  EXPECT_EQ(chat(id_at(1), "mine").status, 202);
  // Settled before the snapshot of settings.json, so that work begun by the chat line does not get
  // mixed up with the effect of the PUT.
  settle(b);
  const auto kept = b->home() / "settings.json";
  // Both starting points are covered: a file that exists must keep its text, and one that doesn't
  // must not be created.
  const bool had_file = std::filesystem::exists(kept);
  const std::string before = had_file ? testing::read_text(kept) : "";
  unload(a);
  // As a melt leaves it: a write naming the gone Vesk must not land on the one left.
  const Reply put = connect().request("PUT", "/v1/vesks/" + id_at(0) + "/settings",
                                      {{"Content-Type", "application/json"}},
                                      R"({"preset":"openai","baseUrl":"https://a.example/v1","model":"m1","apiKey":"sk-x"})");
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(std::filesystem::exists(kept), had_file);
  if (had_file) {
    EXPECT_EQ(testing::read_text(kept), before);
  }
  // The settings in memory are checked as well as the file, as either could have taken the write
  // alone.
  EXPECT_FALSE(b->state().lock()->settings.mind.has_value());
  const json rows = history(id_at(0));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["text"], "mine");
}

TEST_F(ConversationRoutes, AnEmptyLineIsTakenAsItCame) {
  auto a = open_vesk(0);
  // An empty text is still a text: the field is present, so this is not the 422 of a body without
  // it.
  EXPECT_EQ(chat(id_at(0), "").status, 202);
  EXPECT_EQ(memory_texts(a).front(), "owner: ");
  EXPECT_EQ(chat(id_at(0), "  padded  ").status, 202);
  const auto texts = memory_texts(a);
  // Padding is kept: the prefix's one space and the line's two make three after the colon.
  EXPECT_NE(std::ranges::find(texts, "owner:   padded  "), texts.end());
  settle(a);
}

TEST_F(ConversationRoutes, ClearingHidesTheChatUntilTheNextLine) {
  auto a = open_vesk(0);
  // Appended straight to the log and not sent as chat lines, so the log holds exactly these two
  // entries when the clear comes.
  world::memory_append(*a, Kind::Conversation, "owner: before");
  world::memory_append(*a, Kind::Conversation, "self: seen");
  ASSERT_EQ(history(id_at(0)).size(), 2u);

  EXPECT_EQ(post("/v1/vesks/" + id_at(0) + "/chat/clear").status, 202);
  EXPECT_EQ(history(id_at(0)), json::array());
  // After two entries the mark is 2. A second clear with nothing new in between leaves it at 2,
  // and the entry appended later falls beyond it and shows.
  const std::uint64_t mark = a->state().lock()->memory.chat_cleared_before;
  EXPECT_EQ(mark, 2u);
  EXPECT_EQ(json::parse(testing::read_text(vesk_folder(id_at(0)) / "state.json"))["chat_cleared_before"], 2);
  EXPECT_EQ(post("/v1/vesks/" + id_at(0) + "/chat/clear").status, 202);
  EXPECT_EQ(history(id_at(0)), json::array());
  EXPECT_EQ(a->state().lock()->memory.chat_cleared_before, mark);

  world::memory_append(*a, Kind::Conversation, "owner: after");
  // Comparing the whole body as text also pins the order of the fields and the null model of an
  // owner's line.
  EXPECT_EQ(get("/v1/vesks/" + id_at(0) + "/chat/history").body,
            R"([{"role":"user","model":null,"text":"after","ts":1700000000000,"tools":[]}])");
}

// A clear that state.json does not take would be undone by a restart: it changes nothing and is
// refused, as a chat line memory.vmem does not take is: 503 with the daemon's sentence short of
// descriptors, a bare 500 for a folder in the file's place. The chat shows every line, also after
// a restart; a clear the file takes hides them for good.
TEST_F(ConversationRoutes, AClearThatStateJsonDoesNotTakeIsRefusedAndChangesNothing) {
  auto a = open_vesk(0);
  world::memory_append(*a, Kind::Conversation, "owner: before");
  world::memory_append(*a, Kind::Conversation, "self: seen");
  const std::filesystem::path state_file = vesk_folder(id_at(0)) / "state.json";
  // Kept to show at the end of both refusals that neither altered a byte of the file.
  const std::string stored = testing::read_text(state_file);
  const std::string clear = "/v1/vesks/" + id_at(0) + "/chat/clear";
  {
    Client early = connect();  // taken up by the server while descriptors are there
    // A completed request proves that the server has accepted this connection. A connection merely
    // opened could still be waiting to be accepted, which itself takes a descriptor.
    ASSERT_EQ(early.request("GET", "/v1/chain-window").status, 200);
    ::testing::internal::CaptureStderr();
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    const Reply refused = early.request("POST", clear);
    // Descriptors must be back before the captured output is read, because gtest reads it from a
    // file; for the same reason the capture begins before the limit.
    limit.restore();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("dozez: cannot persist state: Too many open files\n"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "The daemon is out of file descriptors just now; try again in a moment");
  }
  EXPECT_EQ(history(id_at(0)).size(), 2u);
  {
    testing::RefusedWrites refusing(state_file, testing::write_refusals()[0]);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(post(clear).status, 500);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("dozez: cannot persist state: Is a directory\n"));
    // Read while the file is still refused: the failed clear must not have hidden the lines in
    // memory either.
    EXPECT_EQ(history(id_at(0)).size(), 2u);
  }
  EXPECT_EQ(testing::read_text(state_file), stored);

  // Reloading takes the state from disk, so a mark that had slipped into the file would hide both
  // lines now.
  unload(a);
  auto again = open_vesk(0, "");
  EXPECT_EQ(history(id_at(0)).size(), 2u);
  EXPECT_EQ(post(clear).status, 202);
  unload(again);
  // The second reload shows that the accepted clear was stored and not just held in memory.
  open_vesk(0, "");
  EXPECT_EQ(history(id_at(0)), json::array());
}

TEST_F(ConversationRoutes, TheHistoryShowsTheLast200Entries) {
  auto a = open_vesk(0);
  for (int i = 0; i < 250; ++i) world::memory_append(*a, Kind::Conversation, "owner: line " + std::to_string(i));
  const json rows = history(id_at(0));
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front()["text"], "line 50");
  EXPECT_EQ(rows.back()["text"], "line 249");
}

TEST_F(ConversationRoutes, APoisonedWorldAnswersAsIfNothingHappened) {
  auto a = open_vesk(0);
  give_mind(a, "openai");
  testing::poison(a->state());
  EXPECT_EQ(get("/v1/vesks/" + id_at(0) + "/chat/history").body, "[]");
  for (const std::string tail : {"chat/clear", "reflect"}) {
    EXPECT_EQ(post("/v1/vesks/" + id_at(0) + "/" + tail).status, 202) << tail;
  }
  EXPECT_EQ(post_json("/v1/vesks/" + id_at(0) + "/naming/lock", R"({"name":"Nova"})").status, 202);
  settle(a);
  // The World was given a mind before it was poisoned, so the absence of requests is not owed to a
  // missing mind.
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ConversationRoutes, NamingLockAlwaysAnswers202AndDistillsOnlyGoodNames) {
  struct Case {
    std::string name;
    // The name expected to be pending afterwards, or nullopt where the request must be dropped
    // without a model call.
    std::optional<std::string> taken;
  };
  // "  nova!" loses its padding and punctuation and gains a capital; each of two words is
  // capitalised. Three words, a leading digit, nothing but punctuation and 25 letters are all
  // dropped.
  const std::vector<Case> cases = {
      {"  nova!", "Nova"},
      {"star child", "Star Child"},
      {"one two three", std::nullopt},
      {"9lives", std::nullopt},
      {"?!...", std::nullopt},
      {std::string(25, 'a'), std::nullopt},
  };
  auto a = open_vesk(0, kUnnamedState);
  give_mind(a, "openai", "m");
  model_says("I am new.");
  for (const Case& c : cases) {
    const std::size_t calls = model_.request_count();
    EXPECT_EQ(post_json("/v1/vesks/" + id_at(0) + "/naming/lock", json{{"name", c.name}}.dump()).status, 202)
        << c.name;
    // The route may answer before its model call is made, so the count is only meaningful once the
    // World has settled.
    settle(a);
    EXPECT_EQ(model_.request_count(), calls + (c.taken ? 1 : 0)) << c.name;
    if (c.taken) {
      EXPECT_EQ(a->state().lock()->profile.pending_name, c.taken) << c.name;
    }
  }
  // After the seal, nothing.
  a->state().lock()->profile.origin_sealed = true;
  // Luna would pass as a name, so only the seal can account for there being no further request.
  const std::size_t calls = model_.request_count();
  EXPECT_EQ(post_json("/v1/vesks/" + id_at(0) + "/naming/lock", R"({"name":"Luna"})").status, 202);
  settle(a);
  EXPECT_EQ(model_.request_count(), calls);
  // The last good name still stands, which also shows that none of the dropped names overwrote it.
  EXPECT_EQ(a->state().lock()->profile.pending_name, "Star Child");
}

TEST_F(ConversationRoutes, ReflectStartsOneReflectionPerRequestWithAMind) {
  auto a = open_vesk(0);
  world::memory_append(*a, Kind::Conversation, "owner: how are you?");
  EXPECT_EQ(post("/v1/vesks/" + id_at(0) + "/reflect").status, 202);
  settle(a);
  // Without a mind the request is still answered 202, but nothing is asked of the model.
  EXPECT_EQ(model_.request_count(), 0u);

  give_mind(a, "openai", "m");
  // Replies each document takes at the first attempt.
  model_.answer_with([](const fakes::RecordedRequest& r) {
    // The two documents are told apart by a phrase found in the portrait's prompt alone; any other
    // request is answered as the journal.
    const bool portrait = r.body.find("Your immutable origin") != std::string::npos;
    return fakes::stream_reply(fakes::WireForm::openai,
                               std::vector<std::string>{portrait ? "I am a spark." : "My owner is kind."});
  });
  EXPECT_EQ(post("/v1/vesks/" + id_at(0) + "/reflect").status, 202);
  // Sent without settling in between, so the second may arrive while the first is still running.
  // It must not be merged or dropped: two reflections of two requests each give the 4 below.
  EXPECT_EQ(post("/v1/vesks/" + id_at(0) + "/reflect").status, 202);
  settle(a);
  // Each reflection asks for the portrait and the journal.
  EXPECT_EQ(model_.request_count(), 4u);
}

TEST_F(ConversationRoutes, SelectTakesAnyIdAndTheDefaultStaysUntilALoadedOne) {
  EXPECT_EQ(post("/v1/vesks/nobody/select").status, 202);
  auto a = open_vesk(0);
  auto b = open_vesk(1);
  save_rows({testing::row_at(testing::kPhrase, 0), testing::row_at(testing::kPhrase, 1)});
  EXPECT_EQ(post("/v1/vesks/nobody/select").status, 202);
  // An id that names no loaded World is accepted but changes nothing, so the first World opened
  // stays the default.
  EXPECT_EQ(*state_->active_world(), a);
  EXPECT_EQ(post("/v1/vesks/" + id_at(1) + "/select").status, 202);
  EXPECT_EQ(*state_->active_world(), b);
}

}  // namespace
}  // namespace dozez::api::test
