// Whole conversations through HTTP with the browser's event stream open: a mind with tools, a
// mind without, the naming road of a newborn, and a Vesk without a mind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "store/memory_file.hpp"
#include "support/descriptor_limit.hpp"
#include "support/refused_writes.hpp"
#include "tools/catalogue.hpp"
#include "world/memory_log.hpp"
#include "world/owner_lines.hpp"

namespace dozez::api::test {
namespace {

using json = nlohmann::json;

// What the Vesk says after a start that found entries marked as waiting for memory.vmem.
constexpr std::string_view kLostAtStop =
    "What I said while memory.vmem took nothing was still waiting for it when the daemon stopped, and is lost.";

json anthropic_text(std::string text) {
  return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"stop_reason", "end_turn"}};
}
json anthropic_call(std::string id, std::string name, json input) {
  return {{"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})},
          {"stop_reason", "tool_use"}};
}

class ConversationChat : public VeskApiTest {
 protected:
  std::vector<json> reply_events() { return of_kinds(new_events(), {"tool.status", "chat.token", "chat.done"}); }

  void model_streams(const std::vector<std::string>& pieces) {
    model_.answer(fakes::stream_reply(fakes::WireForm::openai, pieces, fakes::Millis{0}));
  }
  // The mind streams `pieces`, the daemon left with no descriptor from the moment it is asked
  // (until `limit` is restored).
  void model_streams_short_of_descriptors(testing::DescriptorLimit& limit, std::vector<std::string> pieces) {
    model_.answer_with([&limit, pieces = std::move(pieces)](const fakes::RecordedRequest&) {
      EXPECT_TRUE(limit.leave_none());
      return fakes::stream_reply(fakes::WireForm::openai, pieces, fakes::Millis{0});
    });
  }

  // Whether a chat.done event (of Vesk `id`, when given) reached the stream within 30 s.
  bool reply_done(const std::string& id = {}) {
    return stream_->wait_until(
        [&](const auto& events) {
          return std::ranges::any_of(events, [&](const std::string& e) {
            return e.find(R"("chat.done")") != e.npos && e.find(id) != e.npos;
          });
        },
        std::chrono::seconds(30));
  }

  // The one message id of `events`, or "" when they carry more than one.
  static std::string message_id(const std::vector<json>& events) {
    std::set<std::string> ids;
    for (const auto& e : events) ids.insert(e["messageId"].get<std::string>());
    return ids.size() == 1 ? *ids.begin() : "";
  }
};

TEST_F(ConversationChat, AMindWithToolsAnswersThroughTheStream) {
  auto a = open_vesk(0);
  give_mind(a, "anthropic");
  open_stream();
  model_.answer_in_order({fakes::json_reply(anthropic_call("toolu_1", "web_search", {{"query", "bch news"}})),
                          fakes::json_reply(anthropic_text("Plenty happened today."))});

  ASSERT_EQ(chat(id_at(0), "what's new with bch?").status, 202);
  // The owner's line is in before the answer leaves.
  const json before = history(id_at(0));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["text"], "what's new with bch?");
  settle(a);

  const auto events = reply_events();
  ASSERT_GE(events.size(), 3u);
  const std::string label(tools::activity_label("web_search"));
  EXPECT_EQ(events.front()["kind"], "tool.status");
  EXPECT_EQ(events.front()["label"], label);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["kind"], "chat.token") << i;
  EXPECT_EQ(tokens_joined(events), "Plenty happened today.");
  EXPECT_EQ(events.back()["kind"], "chat.done");
  EXPECT_EQ(events.back()["model"], "model-1");
  EXPECT_FALSE(message_id(events).empty());

  ASSERT_EQ(model_.request_count(), 2u);
  const json second = json::parse(model_.requests()[1].body);
  EXPECT_EQ(second["messages"].back()["content"][0]["type"], "tool_result");
  EXPECT_EQ(second["messages"].back()["content"][0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(second["messages"].back()["content"][0]["content"], "result of web_search");

  const json rows = history(id_at(0));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[1], (json{{"role", "vesk"}, {"model", "model-1"}, {"text", "Plenty happened today."},
                           {"ts", rows[1]["ts"]}, {"tools", json::array({label})}}));
}

TEST_F(ConversationChat, AnOpenAiCompatibleMindStreamsWithoutTools) {
  auto a = open_vesk(0);
  give_mind(a, "openai");
  open_stream();
  model_streams({"Hel", "lo the", "re"});

  ASSERT_EQ(chat(id_at(0), "hi").status, 202);
  settle(a);
  const auto events = reply_events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(of_kinds(events, {"tool.status"}).empty());
  EXPECT_EQ(tokens_joined(events), "Hello there");
  EXPECT_EQ(events.back()["kind"], "chat.done");
  EXPECT_EQ(events.back()["model"], "model-1");
  EXPECT_FALSE(message_id(events).empty());
  ASSERT_EQ(model_.request_count(), 1u);
  EXPECT_FALSE(json::parse(model_.requests()[0].body).contains("tools"));

  const json rows = history(id_at(0));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["text"], "Hello there");
  EXPECT_EQ(rows[1]["tools"], json::array());
}

TEST_F(ConversationChat, TheNamingRoad) {
  auto a = open_vesk(0, kUnnamedState);
  give_mind(a, "openai", "m");
  open_stream();

  // A greeting goes to the naming-phase turn of the mind.
  model_streams({"I am listening."});
  ASSERT_EQ(chat(id_at(0), "hello").status, 202);
  settle(a);
  auto events = reply_events();
  EXPECT_EQ(tokens_joined(events), "I am listening.");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "chat.done");

  // A naming phrase: the distillation is not streamed, only the naming reply with its draft.
  const std::string draft = "I am Nova, born of rain.";
  model_streams({draft});
  ASSERT_EQ(chat(id_at(0), "I name you Nova").status, 202);
  settle(a);
  events = reply_events();
  EXPECT_EQ(tokens_joined(events), world::naming_reply("Nova", draft));
  EXPECT_EQ(model_.request_count(), 2u);

  // Confirmed: the name is published, then the seal is said.
  ASSERT_EQ(chat(id_at(0), "yes").status, 202);
  settle(a);
  const auto all = of_kinds(new_events(), {"vesk.update", "chat.token", "chat.done"});
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["kind"], "vesk.update");
  EXPECT_EQ(all.front()["vesk"]["name"], "Nova");
  EXPECT_EQ(tokens_joined(all), world::seal_reply("Nova", draft));
  EXPECT_EQ(model_.request_count(), 2u);

  // Opened again, the Vesk keeps its name and refuses another.
  unload(a);
  a.reset();
  auto again = open_vesk(0, "");
  const Reply listed = get("/v1/vesks");
  EXPECT_EQ(json::parse(listed.body)[0]["name"], "Nova");
  EXPECT_EQ(post_json("/v1/vesks/" + id_at(0) + "/naming/lock", R"({"name":"Luna"})").status, 202);
  settle(again);
  EXPECT_EQ(model_.request_count(), 2u);
  EXPECT_EQ(again->state().lock()->vesk.name, "Nova");
}

TEST_F(ConversationChat, WithoutAMindTheWalletReplyIsPacedOut) {
  auto a = open_vesk(0);
  open_stream();
  ASSERT_EQ(chat(id_at(0), "what's my balance?").status, 202);
  settle(a);
  const auto events = reply_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_GT(of_kinds(events, {"chat.token"}).size(), 1u);
  EXPECT_EQ(tokens_joined(events), world::kWalletReplyEmpty);
  EXPECT_EQ(events.back()["kind"], "chat.done");
  EXPECT_FALSE(events.back().contains("model"));
  EXPECT_FALSE(message_id(events).empty());
  EXPECT_EQ(model_.request_count(), 0u);
}

// Short of descriptors from the moment the mind is asked: its reply is still said in full and
// waits for memory.vmem; a line the owner sends meanwhile is answered 503 and kept nowhere. Once
// descriptors are back, the owner's next line writes the waiting reply before itself, so the next
// prompt and the log hold the conversation as it was said, each entry once, and the log read
// back from the Vesk's folder verifies.
TEST_F(ConversationChat, AReplySaidShortOfDescriptorsIsKeptBeforeTheOwnersNextLine) {
  auto a = open_vesk(0);
  give_mind(a, "openai");
  open_stream();
  testing::DescriptorLimit limit;
  model_streams_short_of_descriptors(limit, {"Hello", " there"});
  // Taken up by the server while descriptors are there.
  Client early = connect();
  ASSERT_EQ(early.request("GET", "/v1/chain-window").status, 200);

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(chat(id_at(0), "hi").status, 202);
  ASSERT_TRUE(reply_done());
  const std::vector<std::string> spoken{"owner: hi"};
  EXPECT_EQ(memory_texts(a), spoken);
  const Reply meanwhile = early.request("POST", "/v1/vesks/" + id_at(0) + "/chat",
                                        {{"Content-Type", "application/json"}}, R"({"text":"still there?"})");
  EXPECT_EQ(meanwhile.status, 503);
  EXPECT_EQ(meanwhile.body, "The daemon is out of file descriptors just now; try again in a moment");
  limit.restore();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("memory entry held until memory.vmem takes it (1 waiting)"));
  EXPECT_THAT(err, ::testing::HasSubstr("failed: memory.vmem did not take the owner's line: Too many open files"));
  EXPECT_EQ(memory_texts(a), spoken);
  EXPECT_EQ(tokens_joined(reply_events()), "Hello there");

  model_streams({"Yes."});
  ASSERT_EQ(chat(id_at(0), "and now?").status, 202);
  settle(a);
  const std::vector<std::string> kept{"owner: hi", "self[openai|model-1]: Hello there", "owner: and now?",
                                      "self[openai|model-1]: Yes."};
  EXPECT_EQ(memory_texts(a), kept);
  ASSERT_EQ(model_.request_count(), 2u);
  const json asked = json::parse(model_.requests()[1].body)["messages"];
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[asked.size() - 2], (json{{"role", "assistant"}, {"content", "Hello there"}}));
  EXPECT_EQ(asked.back(), (json{{"role", "user"}, {"content", "and now?"}}));

  unload(a);
  auto again = open_vesk(0, "");
  EXPECT_EQ(memory_texts(again), kept);
  auto s = again->state().lock();
  EXPECT_TRUE(vesk::memory::verify_chain(s->memory.log, s->keys.agent_key.public_key(), &s->keys.lanes));
}

// A full disk or an I/O error from the moment the mind is asked: the reply is still said in full
// and waits for memory.vmem; a line the owner sends meanwhile is refused (500) and kept nowhere.
// Once the file takes records again, the owner's next line writes the waiting reply before
// itself: the next prompt and the log hold the conversation as it was said, each entry once, and
// the log read back from the Vesk's folder verifies.
TEST_F(ConversationChat, AReplyTheFileRefusesIsKeptBeforeTheOwnersNextLine) {
  open_stream();
  const std::vector<testing::WriteRefusal> refusals = testing::write_refusals();
  // A full disk for the Vesk of account 1, an I/O error for that of account 2.
  for (const std::uint32_t index : {1u, 2u}) {
    const testing::WriteRefusal& refusal = refusals[index];
    SCOPED_TRACE(refusal.what);
    const std::string id = id_at(index);
    auto a = open_vesk(index);
    give_mind(a, "openai");
    const std::filesystem::path file = a->home() / store::kMemoryFile;
    std::optional<testing::RefusedWrites> refusing;
    model_.answer_with([&](const fakes::RecordedRequest&) {
      refusing.emplace(file, refusal);
      return fakes::stream_reply(fakes::WireForm::openai, std::vector<std::string>{"Hello", " there"},
                                 fakes::Millis{0});
    });

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(chat(id, "hi").status, 202);
    ASSERT_TRUE(reply_done(id));
    ASSERT_TRUE(refusing && refusing->holds());
    const std::vector<std::string> spoken{"owner: hi"};
    EXPECT_EQ(memory_texts(a), spoken);
    EXPECT_EQ(chat(id, "still there?").status, 500);
    refusing.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string error = std::generic_category().message(refusal.error);
    EXPECT_THAT(err, ::testing::HasSubstr("FAILED to persist memory block: " + error));
    EXPECT_THAT(err, ::testing::HasSubstr("memory entry held until memory.vmem takes it (1 waiting)"));
    EXPECT_THAT(err, ::testing::HasSubstr("failed: memory.vmem did not take the owner's line: " + error));
    EXPECT_EQ(memory_texts(a), spoken);
    EXPECT_EQ(tokens_joined(reply_events()), "Hello there");

    model_streams({"Yes."});
    ASSERT_EQ(chat(id, "and now?").status, 202);
    settle(a);
    const std::vector<std::string> kept{"owner: hi", "self[openai|model-1]: Hello there", "owner: and now?",
                                        "self[openai|model-1]: Yes."};
    EXPECT_EQ(memory_texts(a), kept);
    const json asked = json::parse(model_.requests().back().body)["messages"];
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[asked.size() - 2], (json{{"role", "assistant"}, {"content", "Hello there"}}));
    EXPECT_EQ(asked.back(), (json{{"role", "user"}, {"content", "and now?"}}));
    (void)reply_events();

    unload(a);
    auto again = open_vesk(index, "");
    EXPECT_EQ(memory_texts(again), kept);
    auto s = again->state().lock();
    EXPECT_TRUE(vesk::memory::verify_chain(s->memory.log, s->keys.agent_key.public_key(), &s->keys.lanes));
  }
}

// The chat cleared while the reply waits for memory.vmem, then the daemon killed before the reply
// is written: what it finds on disk at the next start is memory.vmem and state.json as they were
// then, without the reply, but marked as waiting. The chat says that what waited is lost; the
// owner's next line is in the chat and in the prompt, and answered.
TEST_F(ConversationChat, AClearWhileAReplyWaitsHidesNothingSaidAfterAKill) {
  auto a = open_vesk(0);
  give_mind(a, "openai");
  open_stream();
  testing::DescriptorLimit limit;
  model_streams_short_of_descriptors(limit, {"Hello there"});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(chat(id_at(0), "hi").status, 202);
  ASSERT_TRUE(reply_done());
  limit.restore();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("memory entry held until memory.vmem takes it (1 waiting)"));
  ASSERT_EQ(post("/v1/vesks/" + id_at(0) + "/chat/clear").status, 202);
  EXPECT_EQ(history(id_at(0)), json::array());

  // Killed here: the next start finds the files as they are now.
  const std::filesystem::path home = a->home();
  const std::string memory_then = testing::read_text(home / store::kMemoryFile);
  const std::string state_then = testing::read_text(home / "state.json");
  unload(a);
  testing::write_text(home / store::kMemoryFile, memory_then);
  testing::write_text(home / "state.json", state_then);

  auto again = open_vesk(0, "");
  EXPECT_EQ(memory_texts(again), (std::vector<std::string>{"owner: hi", "self: " + std::string(kLostAtStop)}));
  give_mind(again, "openai");
  model_streams({"Welcome back."});
  ASSERT_EQ(chat(id_at(0), "are you back?").status, 202);
  settle(again);
  const json rows = history(id_at(0));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["text"], kLostAtStop);
  EXPECT_EQ(rows[1]["text"], "are you back?");
  EXPECT_EQ(rows[2]["text"], "Welcome back.");
  const json asked = json::parse(model_.requests().back().body)["messages"];
  EXPECT_EQ(asked.back(), (json{{"role", "user"}, {"content", "are you back?"}}));
}

// The reply memory.vmem takes nothing of (a full disk from the moment the mind is asked) is lost
// when the run ends: by the orderly exit that cannot write it, by a kill, or with a loss past the
// held entries before the kill. The next start finds
// its notice in state.json and the Vesk says it in the chat, after the owner's unanswered line,
// once: a later start says nothing more, and the log verifies.
TEST_F(ConversationChat, AReplyLostWhenTheRunEndsIsToldInTheChatAfterTheRestart) {
  struct Case {
    std::string what;
    bool exit;                  // the orderly exit's last write of held entries
    std::size_t more_said = 0;  // entries said after the reply while the file still refuses
    std::string told;
  };
  const std::string full = std::generic_category().message(ENOSPC);
  const std::vector<Case> cases = {
      {"the orderly exit", true, 0, "1 memory entry never reached memory.vmem (" + full + ") and is lost."},
      {"a kill", false, 0, std::string(kLostAtStop)},
      {"a kill after a loss past the held entries", false, world::kMaxHeldEntries,
       "1 memory entry never reached memory.vmem (" + full + ") and is lost. " + std::string(kLostAtStop)},
  };
  const testing::WriteRefusal refusal = testing::write_refusals()[1];
  ASSERT_EQ(refusal.error, ENOSPC);
  open_stream();
  for (std::uint32_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.what);
    const std::string id = id_at(index);
    auto a = open_vesk(index);
    give_mind(a, "openai");
    const std::filesystem::path home = a->home();
    std::optional<testing::RefusedWrites> refusing;
    model_.answer_with([&](const fakes::RecordedRequest&) {
      refusing.emplace(home / store::kMemoryFile, refusal);
      return fakes::stream_reply(fakes::WireForm::openai, std::vector<std::string>{"Hello"}, fakes::Millis{0});
    });
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(chat(id, "hi").status, 202);
    ASSERT_TRUE(reply_done(id));
    ASSERT_TRUE(refusing && refusing->holds());
    for (std::size_t i = 0; i < c.more_said; ++i) world::memory_append(*a, vesk::memory::MemoryKind::Knowledge, "fact");
    if (c.exit) world::write_held_at_exit(*a);

    // The run ends here: the next start finds the files as they are now.
    refusing.reset();
    (void)::testing::internal::GetCapturedStderr();
    const std::string memory_then = testing::read_text(home / store::kMemoryFile);
    const std::string state_then = testing::read_text(home / "state.json");
    unload(a);
    testing::write_text(home / store::kMemoryFile, memory_then);
    testing::write_text(home / "state.json", state_then);

    auto again = open_vesk(index, "");
    const json told = {{"role", "vesk"}, {"model", nullptr}, {"text", c.told}, {"tools", json::array()}};
    json rows = history(id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["text"], "hi");
    rows[1].erase("ts");
    EXPECT_EQ(rows[1], told);
    {
      auto s = again->state().lock();
      EXPECT_TRUE(vesk::memory::verify_chain(s->memory.log, s->keys.agent_key.public_key(), &s->keys.lanes));
    }
    unload(again);
    open_vesk(index, "");
    EXPECT_EQ(history(id).size(), 2u);
  }
}

}  // namespace
}  // namespace dozez::api::test
