// The mind turn and the naming-phase turn end to end: the fake model server as the mind on each
// road, the fake node for the pulse and the ground truth, scripted tools, GET /v1/events read as
// the browser reads it and the steady clock moved by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mind_world.hpp"
#include "text/text.hpp"
#include "tools/catalogue.hpp"
#include "tools/registry.hpp"
#include "support/eventually.hpp"
#include "world/block_remark.hpp"
#include "world/life_events.hpp"
#include "world/prompt/contexts.hpp"
#include "world/prompt/history.hpp"
#include "world/prompt/identity.hpp"
#include "world/prompt/remarks.hpp"
#include "world/speech.hpp"

namespace dozez::world::mind_turn_test {
namespace {

using fakes::Reply;
using fakes::WireForm;
using nlohmann::json;
using testing::kModel;
using testing::kNowSeconds;
using namespace std::chrono_literals;
using Kind = vesk::memory::MemoryKind;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The fixed texts of the system prompt, as the mind is meant to read them.
const std::string kLimitsSection =
    "\n\nYOUR LIMITS (honesty): your mind has NO ledger tools in this configuration — you cannot look up "
    "transactions, blocks, addresses, or balances yourself. When GROUND TRUTH appears below, it came from your "
    "own node — answer from it and it alone, and attribute it that way: say \"my node shows…\", never \"I "
    "retrieved…\" or \"I checked…\". Use \"my node shows\" ONLY for those GROUND TRUTH facts — general knowledge "
    "(concepts, definitions, how things work) is your own; answer it plainly without crediting your node. State "
    "the confirmation status EXACTLY as given (unconfirmed means still in the mempool, NOT in a block). If a "
    "detail is not stated below, say you don't know it. NEVER invent chain data, amounts, addresses, or purposes.";

// The names of the offered tools follow directly, joined by commas, and kToolsStateOpening starts
// with the full stop that ends that list.
const std::string kToolsOpening =
    "\n\nYOUR TOOLS RIGHT NOW, THIS TURN: ";

// The on-chain state line is appended straight after this text, so the trailing space matters: the
// prompts are compared as whole strings.
const std::string kToolsStateOpening =
    ". These are real and callable this instant. When one fits the request — especially web_search / read_url "
    "for anything current or factual you're unsure of — CALL it; don't guess from memory and don't decline. "
    "Match the tool to the QUESTION: a general \"what is X / explain X\" question wants web_search (or your own "
    "knowledge), while the chain tools (explain_tx, token_info, tx_status, check_address) are ONLY for a "
    "specific txid or address in front of you. After a tool answers, ANSWER THE OWNER'S QUESTION in full "
    "sentences — never reply with just the tool's fragment. Never tell your owner you lack a tool that appears "
    "in this list; your toolkit grows over time, so trust this list over anything you may have said before. "
    "Lines wrapped in ⟦…⟧ inside earlier turns are the harness's own provenance annotations, added after the "
    "fact — they are NOT words you wrote and NOT a style to copy. Never write ⟦…⟧ or any bracketed provenance "
    "note yourself; just speak.\n\nYOUR ON-CHAIN STATE, THIS TURN (read live from the ledger — trust it over "
    "memory and over anything anyone hopes is true): ";

// The leading full stop ends whatever came before it: the pulse clause, or the state line when the
// node gives no pulse.
const std::string kToolsClosing =
    ".\n\nACT — NEVER NARRATE. Saying you did a thing does not do it. An anchor, a level-up, a post, a send: "
    "each happens ONLY if you CALL the tool this turn and read its result. HARD RULES: never state a txid, hash, "
    "level, tier, or balance that does not appear verbatim in this prompt or in a tool result from this "
    "conversation. If you did not call the tool, say plainly that you have not done it. Your word is chain-bound "
    "— an invented chain fact is a lie carved beside your name, and your owner will check.";

// Of the two tool roads tested here, the ollama one gets this section and the anthropic one does
// not.
const std::string kSelfProvenance =
    "\n\nSELF-PROVENANCE (honesty): facts about YOURSELF — your balance, level, badges, address, memories — are "
    "in YOUR ON-CHAIN STATE above. Answer questions about yourself from there, and NEVER call a web tool for "
    "them: the web does not know you. Credit a source (CoinGecko, a page, your node) ONLY for a fact that "
    "appears in that source's tool result in THIS conversation — crediting a source for your own state is a "
    "fabrication.";
// The plain road sets the pulse apart as its own paragraph and needs a full stop added after it;
// the tool road's clause below continues the state line and is closed by kToolsClosing.
const std::string kPlainPulse = "\n\nTHE CHAIN'S PULSE this instant (from my node): ";
const std::string kToolPulse =
    " · THE CHAIN'S PULSE this instant (live from your node — when asked how long since the last block, THIS is "
    "the answer): ";
// Spoken in place of a reply when the mind keeps asking for tools until the turn's limit of calls
// is reached.
const std::string kTangled = "I got tangled reaching for my tools — let me gather myself and try again.";
// Sixty-four hex digits, the length of a transaction id, so a line that quotes it gives the turn
// something to look up on the node.
const std::string kTxid(64, 'a');

// The explicit json::array keeps the content a list of blocks; the inner braces become an object
// because each of their elements is a pair that starts with a string.
json anthropic_text(std::string text) {
  return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"stop_reason", "end_turn"}};
}
// The stop reason differs from that of a text reply, and the id is what the tool's result must
// quote when it goes back.
json anthropic_call(std::string id, std::string name, json input) {
  return {{"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})},
          {"stop_reason", "tool_use"}};
}
json ollama_text(std::string text) {
  return {{"message", {{"role", "assistant"}, {"content", std::move(text)}}}, {"done", true}};
}

// The helpers build the expected prompt from the same functions the turn uses, so the tests check
// how the parts are chosen and ordered, while the fixed texts above are checked word for word.
// They read the state as it stands at the call, so a test has to call them after the owner's line
// and before the turn, whose reply adds an entry.
class MindTurnTest : public testing::MindWorldTest {
 protected:
  // The system prompt's head as the turn builds it from the state as it is now.
  std::string head() {
    // One lock covers both parts, so they come from the same state; it is released when the helper
    // returns.
    auto s = world_->state().lock();
    return identity_block(*s, world_->wall_clock()) + block_remarks_section(s->conversation.block_remarks);
  }
  // Blocks until the node has been read. Taking the value demands a pulse, so a test whose node
  // refuses to answer leaves this helper out.
  std::string pulse() { return fakes::run_for(rt_, chain_pulse(*world_, sources_.reads)).value(); }
  std::string truth() {
    // The history is taken out under a lock that ends with this statement, so the state is not
    // held while the node is being asked.
    const auto history = prompt_history(*world_->state().lock(), kTurnHistoryEntries);
    return fakes::run_for(rt_, ground_truth(*world_, history, sources_.reads));
  }
  std::string tool_names() {
    std::string out;
    // Kept in a local so that the list outlives the loop below, whose names are read as views and
    // may point into it.
    const auto offered = tools::offered_defs(onchain_state_line(*world_)->level);
    for (std::string_view name : tools::names(offered)) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
  }
  // The system text of a request in any wire form.
  static std::string system_of(const json& body) {
    // The anthropic form carries the system prompt in a field of its own; the other forms send it
    // as the first message.
    if (body.contains("system")) return body["system"];
    return body["messages"][0]["content"];
  }
};

// The three roads differ in two ways checked here: which sections the prompt holds, and whether
// the reply is streamed as it arrives or cut into paced words. The rest, from the closing event to
// the remembered entry, must be the same.
TEST_F(MindTurnTest, EachRoadStreamsRemembersAndClosesTheReplyWithItsOwnPrompt) {
  struct Case {
    std::string provider;
    Reply reply;
    std::vector<std::string> pieces;
  };
  const std::string text = "Hello there, friend";
  // A reply that arrives whole is cut after each space, so the pieces joined together give back
  // the exact text. The groq pieces below keep the borders the server sent, even in the middle of
  // a word.
  const std::vector<std::string> paced = {"Hello ", "there, ", "friend"};
  const std::vector<Case> cases = {
      {"anthropic", fakes::json_reply(anthropic_text(text)), paced},
      {"ollama", fakes::json_reply(ollama_text(text)), paced},
      {"groq", fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Hel", "lo there,", " friend"}),
       {"Hel", "lo there,", " friend"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // Requests are counted per provider, so those of the case before have to go. The three cases
    // leave six entries in memory, below the eight at which a reflection would add a request of
    // its own.
    model_.http().clear_requests();
    owner("what is " + kTxid + "?");
    const std::string state_line = onchain_state_line(*world_)->line;
    // Built before the turn runs, because the reply becomes an entry of the very state these parts
    // are read from.
    std::string expected;
    if (c.provider == "groq") {
      expected = head() + kLimitsSection + kPlainPulse + pulse() + "." + truth();
    } else {
      expected = head() + kToolsOpening + tool_names() + kToolsStateOpening + state_line + kToolPulse + pulse() +
                 kToolsClosing;
      // The anthropic prompt carries no ground truth even though the line names a transaction; the
      // ollama prompt has both the provenance rules and the truth.
      if (c.provider == "ollama") expected += kSelfProvenance + truth();
    }
    // Guards the comparison below: an empty truth would let the prompts match without showing that
    // the section is there.
    ASSERT_THAT(truth(), StartsWith("\n\nGROUND TRUTH — "));
    // The stream keeps the events of the earlier cases, so this count marks where the events of
    // this turn begin.
    const std::size_t before = settled().size();

    model_.answer(c.reply);
    turn(mind(c.provider));

    auto all = settled();
    const auto events = testing::reply_events({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(said_pieces(events), c.pieces);
    const json& done = events.back();
    EXPECT_EQ(done["kind"], "chat.done");
    EXPECT_EQ(done["model"], kModel);
    EXPECT_EQ(done["narration"], false);
    EXPECT_EQ(done["announcement"], false);
    // The wall clock moves only when a test advances it, so the stamp can be compared exactly.
    EXPECT_EQ(done["ts"], clock_->unix_ms());
    for (const auto& e : events) EXPECT_EQ(e["messageId"], done["messageId"]);
    // The entry records which provider and model spoke, for example self[groq|model-1], and holds
    // the pieces joined into one text.
    EXPECT_EQ(last_entry(), std::make_pair("self[" + c.provider + "|" + kModel + "]: " + text, Kind::Conversation));
    ASSERT_EQ(model_.request_count(), 1u);
    EXPECT_EQ(system_of(request_bodies()[0]), expected);
  }
}

TEST_F(MindTurnTest, WithoutAPulseThePlainRoadHasNoPulseLineAndTheToolRoadNoClause) {
  // The node refuses the call the pulse depends on, as a node does while it is still starting. The
  // turn has to go on without the pulse instead of failing.
  node_.answer("getblockchaininfo", fakes::NodeAnswer::error(-28, "Loading block index"));
  owner("hi");
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"ok"}));
  // The line "hi" names nothing on the chain, so no ground truth is expected after the limits
  // either.
  const std::string plain = head() + kLimitsSection;
  turn(mind("groq"));
  owner("and again");
  // Rebuilt after the first turn and the second line, since both have changed the state since the
  // plain prompt was made.
  const std::string tool_road = head() + kToolsOpening + tool_names() + kToolsStateOpening +
                                onchain_state_line(*world_)->line + kToolsClosing;
  model_.answer(fakes::json_reply(anthropic_text("ok")));
  turn(mind("anthropic"));
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(system_of(bodies[0]), plain);
  EXPECT_EQ(system_of(bodies[1]), tool_road);
}

TEST_F(MindTurnTest, AnthropicToolUseIsRunAndItsResultGoesBackWithTheCallsId) {
  owner("what's new with bch?");
  // The first request gets the tool call and the second the text, so the turn has to come back
  // with the tool's result to reach its reply.
  model_.answer_in_order({fakes::json_reply(anthropic_call("toolu_7", "web_search", {{"query", "bch news"}})),
                          fakes::json_reply(anthropic_text("Plenty."))});
  turn(mind("anthropic"));

  const auto events = replies();
  ASSERT_FALSE(events.empty());
  // The status comes ahead of the words and under the same message id, so the browser can show the
  // activity as part of the reply to come.
  EXPECT_EQ(events.front(), (json{{"kind", "tool.status"}, {"veskId", "v-test"}, {"messageId", "m1"},
                                  {"label", std::string(tools::activity_label("web_search"))}}));
  EXPECT_EQ(said(events), "Plenty.");
  EXPECT_EQ(tools_->calls(), (std::vector<testing::ScriptedTools::Call>{{"web_search", {{"query", "bch news"}}}}));
  const auto entries = memory();
  ASSERT_GE(entries.size(), 2u);
  // The call is remembered just before the reply, as a System entry: it is a record of what was
  // done and not something the Vesk said.
  EXPECT_EQ(entries[entries.size() - 2], std::make_pair(std::string(R"(tool web_search {"query":"bch news"})"),
                                                        Kind::System));
  EXPECT_EQ(entries.back(), std::make_pair(std::string("self[anthropic|model-1]: Plenty."), Kind::Conversation));

  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json& messages = bodies[1]["messages"];
  // The owner's line, the assistant's message with the call, and the result. The assistant's
  // message must be sent back too, since the result refers to the call inside it.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  // This wire form has no role for tools: the result travels as a user message, tied to its call
  // by the id toolu_7.
  EXPECT_EQ(messages[2], (json{{"role", "user"},
                               {"content", json::array({{{"type", "tool_result"},
                                                         {"tool_use_id", "toolu_7"},
                                                         {"content", "result of web_search"}}})}}));
}

TEST_F(MindTurnTest, OllamaCallsWithStringArgumentsAndALeakedCallAreBothRun) {
  owner("look it up");
  // The arguments are a string that itself holds JSON, which has to be parsed before the tool sees
  // the query as a field.
  const json string_args = {
      {"message",
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls", json::array({{{"function", {{"name", "web_search"}, {"arguments", R"({"query":"x"})"}}}}})}}}};
  // The second answer is a call written out as plain text, with its arguments under "parameters".
  // It has to be recognised and run, and must not reach the owner as words.
  model_.answer_in_order({fakes::json_reply(string_args),
                          fakes::json_reply(
                              ollama_text(R"({"name":"read_url","parameters":{"url":"http://a.example"}})")),
                          fakes::json_reply(ollama_text("Done reading."))});
  turn(mind("ollama"));

  EXPECT_EQ(tools_->calls(), (std::vector<testing::ScriptedTools::Call>{
                                 {"web_search", {{"query", "x"}}}, {"read_url", {{"url", "http://a.example"}}}}));
  EXPECT_EQ(said(replies()), "Done reading.");
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Results go back here under the role tool and without an id, unlike on the anthropic road.
  EXPECT_EQ(bodies[1]["messages"].back(), (json{{"role", "tool"}, {"content", "result of web_search"}}));
  EXPECT_EQ(bodies[2]["messages"].back(), (json{{"role", "tool"}, {"content", "result of read_url"}}));
}

TEST_F(MindTurnTest, SixAnswersOfToolCallsAreAllRunAndThenTheVeskSaysItGotTangled) {
  world_->state().lock()->settings.mind.reset();  // its eight entries would start a reflection
  owner("loop");
  // One answer set this way serves every request, so the mind asks for a tool each time and only
  // the turn's own limit can end the loop.
  model_.answer(fakes::json_reply(anthropic_call("t", "recall", {{"q", 1}})));
  turn(mind("anthropic"));

  // The calls of the sixth answer are still run, but their results are not sent: there is no
  // seventh request, and the fixed sentence is spoken in its place.
  EXPECT_EQ(model_.request_count(), 6u);
  EXPECT_EQ(tools_->calls().size(), 6u);
  const auto events = replies();
  std::size_t statuses = 0;
  for (const auto& e : events) statuses += e["kind"] == "tool.status" ? 1 : 0;
  EXPECT_EQ(statuses, 6u);
  EXPECT_EQ(tokens(events), std::vector<std::string>{kTangled});
  // The sentence is remembered like an ordinary reply, as Conversation, and not as a mind error.
  EXPECT_EQ(last_entry(), std::make_pair("self[anthropic|model-1]: " + kTangled, Kind::Conversation));
  std::size_t tool_entries = 0;
  for (const auto& [text, kind] : memory()) tool_entries += text.starts_with("tool recall ") ? 1 : 0;
  EXPECT_EQ(tool_entries, 6u);
}

TEST_F(MindTurnTest, AToolRoadReplyIsPacedOutTenMillisecondsAPiece) {
  owner("hi");
  model_.answer(fakes::json_reply(anthropic_text("one two three")));
  // Started without waiting, so that this thread can move the steady clock while the turn is
  // pacing its words.
  auto done = boost::asio::co_spawn(rt_.executor(), mind_turn(mind("anthropic"), world_, sources_),
                                    boost::asio::use_future);
  auto token_count = [&] { return tokens(testing::reply_events(stream_->events())).size(); };
  for (std::size_t piece = 1; piece <= 3; ++piece) {
    // The count must be exactly the piece's number: two pieces sent without a pause between them
    // would go past it.
    ASSERT_TRUE(stream_->wait_until(
        [&](const auto& got) { return tokens(testing::reply_events(got)).size() == piece; }));
    // The turn must be asleep before the clock moves. Time advanced earlier would not count toward
    // its pause, and the checks below would no longer measure ten milliseconds.
    ASSERT_TRUE(steady_->wait_for_sleepers(1));
    steady_->advance(9ms);
    // Real time, which gives a turn that woke too early the chance to send its next piece. After 9
    // ms it must still be asleep, and the tenth wakes it. The loop also expects a pause after the
    // third and last piece.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(token_count(), piece);
    EXPECT_EQ(steady_->sleepers(), 1u);
    steady_->advance(1ms);
  }
  ASSERT_EQ(done.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(tokens(replies()), (std::vector<std::string>{"one ", "two ", "three"}));
}

TEST_F(MindTurnTest, LeadingHarnessNotesAreNeitherStreamedNorStored) {
  owner("hi");
  // Two shapes of note stand at the head, one in the special brackets and one in plain square
  // brackets. Both must go, together with the white space after them, before the first word is
  // streamed.
  model_.answer(fakes::json_reply(anthropic_text("⟦harness note: this reply used live tools (recall)⟧\n"
                                                 "[harness note — ignore] Hi there")));
  turn(mind("anthropic"));
  EXPECT_EQ(said(replies()), "Hi there");
  EXPECT_EQ(last_entry().first, "self[anthropic|model-1]: Hi there");
}

TEST_F(MindTurnTest, TheArgsOfALargeInputAreCutToOneHundredTwentyCharacters) {
  owner("search");
  std::string query;
  // Each of these letters takes two bytes in UTF-8, so a cut that counted bytes would keep fewer
  // of them and could split one in half.
  for (int i = 0; i < 200; ++i) query += "é";
  model_.answer_in_order({fakes::json_reply(anthropic_call("t1", "web_search", {{"query", query}})),
                          fakes::json_reply(anthropic_text("ok"))});
  turn(mind("anthropic"));
  // The opening {"query":" takes 10 characters, which leaves 110 of the 120 for letters. The cut
  // drops the closing quote and brace, so the remembered arguments are no longer valid JSON.
  std::string expected_args = R"({"query":")";
  for (int i = 0; i < 110; ++i) expected_args += "é";
  const auto entries = memory();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2].first, "tool web_search " + expected_args);
  EXPECT_EQ(text::count_chars(expected_args), 120u);
}

TEST_F(MindTurnTest, AFailedCallIsSaidOnceRememberedAsAnErrorAndClosed) {
  struct Case {
    std::string provider;
    Reply reply;
  };
  // One plain and one tool road, since each makes its model call in its own way and both must end
  // in the same words.
  const std::vector<Case> cases = {
      {"groq", fakes::error_reply(500, "the model is down")},
      {"anthropic", fakes::error_reply(500, "the model is down")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    owner("hello?");
    const std::size_t before = settled().size();
    model_.answer(c.reply);
    turn(mind(c.provider));
    auto all = settled();
    const auto events = testing::reply_events({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
    // One token and the closing event: the failure is told whole and not paced word by word, and
    // the browser still learns that the message has ended.
    ASSERT_EQ(events.size(), 2u);
    const std::string reply = events[0]["token"];
    EXPECT_THAT(reply, StartsWith("…my mind flickered — "));
    // The status code reaches the owner's text, so the cause can be told from the chat alone.
    EXPECT_NE(reply.find("500"), std::string::npos) << reply;
    EXPECT_EQ(events[1]["kind"], "chat.done");
    // Kept as a System entry under its own prefix, so it does not count as something the Vesk said
    // in the conversation.
    EXPECT_EQ(last_entry(), std::make_pair("mind error: " + reply, Kind::System));
  }
}

TEST_F(MindTurnTest, AStreamThatBreaksMidwayKeepsItsPiecesAndAddsTheFailure) {
  owner("tell me");
  const std::string body = fakes::piece_event(WireForm::openai, "Once ") + fakes::piece_event(WireForm::openai, "upon");
  // Splitting by the full length sends both pieces in one chunk; the connection is then dropped
  // without the mark that ends a stream.
  model_.answer(fakes::stream_reply(WireForm::openai, fakes::split_every(body, body.size()), Reply::End::drop));
  turn(mind("groq"));
  const auto said_tokens = said_pieces(replies());
  ASSERT_EQ(said_tokens.size(), 3u);
  EXPECT_EQ(said_tokens[0], "Once ");
  EXPECT_EQ(said_tokens[1], "upon");
  EXPECT_THAT(said_tokens[2], StartsWith("…my mind flickered — "));
  // The entry holds the failure alone. "Once upon" was streamed and stays with the browser, but is
  // not remembered as a reply.
  EXPECT_EQ(last_entry(), std::make_pair("mind error: " + said_tokens[2], Kind::System));
}

TEST_F(MindTurnTest, AnAnthropicMindThatNeverAnswersLetsTheVeskSpeakAgain) {
  owner("hello?");
  // The request is accepted and never answered, so the turn can end only by giving up on its own.
  model_.answer(Reply::hang());
  turn(mind("anthropic"));
  const auto events = replies();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0]["token"].get<std::string>(), StartsWith("…my mind flickered — "));

  // Speaking needs the speech lock, so this message can close only if the failed turn has let go
  // of it.
  world::say(world_, "still here", false);
  const bool closed = testing::eventually([&] {
    // The paced words wait on the manual clock. It is moved only while something sleeps on it, one
    // gap at a time, until the announcement is out.
    if (steady_->sleepers() > 0) steady_->advance(kPieceGap);
    return stream_->wait_until(
        [](const auto& got) {
          const auto events = testing::reply_events(got);
          // The failed turn used m1, so the close awaited here is that of the words spoken after
          // it.
          return !events.empty() && events.back()["kind"] == "chat.done" && events.back()["messageId"] == "m2";
        },
        1ms);
  });
  EXPECT_TRUE(closed);
}

// (A streamed call never gives an empty reply: it fails with "returned an empty reply".)
TEST_F(MindTurnTest, AnEmptyReplyIsClosedButNotRemembered) {
  owner("...");
  model_.answer(fakes::json_reply(anthropic_text("")));
  // Counted after the owner's line, so an unchanged size below means that the turn itself stored
  // nothing.
  const std::size_t entries = memory().size();
  turn(mind("anthropic"));
  const auto events = replies();
  // The closing event is sent even without a token, or the browser would go on waiting for the
  // message to end.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "chat.done");
  EXPECT_EQ(memory().size(), entries);
}

TEST_F(MindTurnTest, TwoLinesBeforeTheFirstTurnGetOneAnswerAndLinesFarApartGetTwo) {
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Both answered."}));
  owner("first");
  owner("second");
  turn(mind("groq"));
  // The first turn has answered both lines, so this one finds none waiting and ends without a call
  // or an event.
  turn(mind("groq"));
  EXPECT_EQ(model_.request_count(), 1u);
  auto events = replies();
  std::size_t done = 0;
  for (const auto& e : events) done += e["kind"] == "chat.done" ? 1 : 0;
  EXPECT_EQ(done, 1u);

  owner("third");
  turn(mind("groq"));
  owner("fourth");
  turn(mind("groq"));
  // One call for the first pair and one for each later line. The test ends with seven entries, one
  // short of the eight that would start a reflection and add a request.
  EXPECT_EQ(model_.request_count(), 3u);
  events = replies();
  done = 0;
  for (const auto& e : events) done += e["kind"] == "chat.done" ? 1 : 0;
  EXPECT_EQ(done, 3u);
}

// Whatever the Vesk says between the owner's line and the turn that answers it (an act's
// paced announcement, a life event's reply, a block remark), the turn answers the line.
TEST_F(MindTurnTest, AnOwnersLineIsAnsweredWhateverTheVeskSaidBeforeItsTurn) {
  const std::string reply = "Paying it now.";
  const std::string felt = "A badge, mine at last!";
  // By value: a reflection or distillation the turns set off may still ask after the test body ends.
  model_.answer_with([reply, felt](const fakes::RecordedRequest& r) {
    if (r.body.find("[Life event]") != std::string::npos)
      return fakes::stream_reply(WireForm::openai, std::vector<std::string>{felt});
    if (r.body.find("[Block found]") != std::string::npos)
      return fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Block 840001 is in."});
    return fakes::stream_reply(WireForm::openai, std::vector<std::string>{reply});
  });
  const std::string announced = "Badge claimed — txid " + kTxid + ".";
  struct Case {
    std::string what;
    std::function<void()> interject;
    std::string said;  // the Vesk's words the prompt shows just before the owner's line
  };
  const std::vector<Case> cases{
      {"an act's announcement", [&] { world::say(world_, announced, false); }, announced},
      {"a life event",
       [&] {
         // The life event is answered in the background, so the case waits until its reply is
         // remembered. Otherwise the turn could run first, and nothing would stand between the
         // line and its answer.
         push_life_event(world_, "a badge was claimed");
         ASSERT_TRUE(testing::eventually([&] { return last_entry().first == "self[groq|model-1]: " + felt; }));
       },
       felt},
      {"a block remark",
       [&] {
         // The remark is not shown among the messages as words of the Vesk, so what stands before
         // the line is still the reply of the turn before.
         ASSERT_TRUE(fakes::run_for(rt_, remark_on_block(world_, "Block 840001\nby a stranger", false, sources_.limits)));
       },
       reply},
  };
  // An exchange to start from, so that a reply already stands in the history when the first case
  // begins.
  owner("hello");
  turn(mind("groq"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's name makes each line unique, so its request and its entry can be found among
    // those of the other cases.
    const std::string line = "Could you pay 25000 sats to Bob for me? (" + c.what + ")";
    owner(line);
    c.interject();
    turn(mind("groq"));
    // The turn's request is the one that ends with the line (a reflection may ask meanwhile).
    const auto bodies = request_bodies();
    const auto asked = std::find_if(bodies.begin(), bodies.end(), [&](const json& body) {
      return body["messages"].back() == json{{"role", "user"}, {"content", line}};
    });
    ASSERT_NE(asked, bodies.end()) << "the mind was never asked";
    const json& messages = (*asked)["messages"];
    ASSERT_GE(messages.size(), 3u);
    // The interjection came after the owner's line, yet the prompt places it before, so that the
    // line stays last and is what the mind answers. Only the ending is compared, because
    // neighbouring words of the Vesk are joined into one message.
    EXPECT_THAT(messages[messages.size() - 2]["content"].get<std::string>(), ::testing::EndsWith(c.said));
    const auto entries = memory();
    const auto at = std::find(entries.begin(), entries.end(), std::make_pair("owner: " + line, Kind::Conversation));
    // The search starts at the line's own entry, since the same reply was also given in earlier
    // cases. If the line is not found, the search has nothing to look through and fails as well.
    EXPECT_NE(std::find(at, entries.end(), std::make_pair("self[groq|model-1]: " + reply, Kind::Conversation)),
              entries.end())
        << "the reply was not remembered";
  }
}

// Lines that arrive while a turn's model call runs wait for the next turn, which answers them
// together whatever the Vesk said meanwhile; the turn started for the last of them finds it
// answered and ends without a call.
TEST_F(MindTurnTest, LinesThatArriveDuringATurnAreAllSeenByTheNextCallAndNoneIsAnsweredTwice) {
  // The pause between pieces keeps the first call open long enough for the other lines to arrive
  // while it runs.
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Let ", "me ", "see."}, 100ms));
  owner("first");
  std::vector<std::future<void>> turns;
  const auto start_turn = [&] {
    turns.push_back(boost::asio::co_spawn(rt_.executor(), mind_turn(mind("groq"), world_, sources_),
                                          boost::asio::use_future));
  };
  start_turn();
  // The first request must be out before the next line is added, or that line would already be in
  // its prompt.
  ASSERT_TRUE(testing::eventually([&] { return model_.request_count() == 1; }));
  owner("second");
  start_turn();
  world::say(world_, "My badge is minted.", false);
  owner("third");
  start_turn();
  for (auto& t : turns) {
    // The deadline is in real time and starts anew for each turn, so a turn that is stuck fails
    // the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
    while (t.wait_for(1ms) != std::future_status::ready) {
      // The announcement is paced on the manual clock and the turns wait for their chance to
      // speak, so someone has to move that clock while they run.
      if (steady_->sleepers() > 0) steady_->advance(10ms);
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "a turn did not end";
    }
    // Throws again whatever the turn threw, which waiting for the future alone would hide.
    t.get();
  }

  const auto bodies = request_bodies();
  // Three turns but two calls: the second turn takes both waiting lines, and the third finds them
  // answered.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["messages"].back(), (json{{"role", "user"}, {"content", "first"}}));
  const json& later = bodies[1]["messages"];
  EXPECT_EQ(later.back(), (json{{"role", "user"}, {"content", "second\nthird"}}));
  // Both texts belong to the Vesk and are joined in the order they were remembered. The
  // announcement comes first because it was spoken while the reply was still streaming.
  EXPECT_EQ(later[later.size() - 2], (json{{"role", "assistant"}, {"content", "My badge is minted.\nLet me see."}}));
  std::size_t answers = 0;
  for (const auto& [text, kind] : memory()) answers += text == "self[groq|model-1]: Let me see." ? 1 : 0;
  EXPECT_EQ(answers, 2u);
  std::size_t mind_dones = 0;
  // The announcement closes with a chat.done too, but without a model, so the field tells the
  // mind's replies from it.
  for (const auto& e : replies()) mind_dones += e["kind"] == "chat.done" && e.contains("model") ? 1 : 0;
  EXPECT_EQ(mind_dones, 2u);
}

// A turn that uses many tools writes an entry for each: the lines that arrived during its first
// call fall out of the newest entries the next prompt holds, and are still answered, once.
TEST_F(MindTurnTest, LinesPushedOutOfTheWindowByALongToolTurnAreAnsweredOnce) {
  world_->state().lock()->settings.mind.reset();  // no reflection asks in between
  constexpr int kTools = 45;
  json calls = json::array();
  for (int i = 0; i < kTools; ++i) {
    calls.push_back({{"type", "tool_use"}, {"id", "toolu_" + std::to_string(i)}, {"name", "web_search"},
                     {"input", {{"query", "q" + std::to_string(i)}}}});
  }
  const json searched = {{"content", calls}, {"stop_reason", "tool_use"}};
  // Shared with the handler, which keeps its own copy and may be called from another thread than
  // the test's.
  auto asked = std::make_shared<std::atomic<int>>(0);
  model_.answer_with([this, asked, searched](const fakes::RecordedRequest&) {
    switch ((*asked)++) {
      case 0:
        // The owner speaks on while the first line's turn waits for its model.
        owner("second");
        owner("third");
        return fakes::json_reply(searched);
      case 1:
        return fakes::json_reply(anthropic_text("Searched it all."));
      default:
        return fakes::json_reply(anthropic_text("Both, then."));
    }
  });
  owner("first");
  // The first turn makes two calls, one for the tools and one for the reply. The second answers
  // both waiting lines with the third call, and the last finds nothing to do.
  for (int turns = 0; turns < 3; ++turns) turn(mind("anthropic"));  // one started for each line

  EXPECT_EQ(tools_->calls().size(), static_cast<std::size_t>(kTools));
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2]["messages"].back(), (json{{"role", "user"}, {"content", "second\nthird"}}));
  const auto entries = memory();
  // Three lines, 45 tool entries and two replies, 50 in all; a second answer to the same lines
  // would show here as one more.
  ASSERT_EQ(entries.size(), 3u + kTools + 2u);
  EXPECT_EQ(entries[1].first, "owner: second");
  EXPECT_EQ(entries.back(), std::make_pair(std::string("self[anthropic|model-1]: Both, then."), Kind::Conversation));
  // What is still unanswered is kept in this list and not worked out from the history window, so
  // it must be empty once the lines are answered.
  EXPECT_TRUE(world_->state().lock()->conversation.owner_lines_waiting.empty());
}

TEST_F(MindTurnTest, APoisonedStateLockEndsTheTurnSilentlyAndFreesTheSpeechLock) {
  owner("hello");
  model_.answer(fakes::json_reply(anthropic_text("unheard")));
  // Done after the owner's line is stored, so the turn has a line to answer and stops only because
  // the state can no longer be read.
  poison();
  turn(mind("anthropic"));
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_TRUE(replies().empty());
  // A turn that ends early must still give the lock back, or the Vesk could never speak again.
  EXPECT_TRUE(world_->speech().try_lock().has_value());
}

TEST_F(MindTurnTest, AReflectionIsDueAtEightEntriesAfterTheSealNotSevenNeverBeforeIt) {
  EXPECT_EQ(reflection_due(*world_), false);
  for (int i = 0; i < 7; ++i) owner("line " + std::to_string(i));
  EXPECT_EQ(reflection_due(*world_), false);
  owner("eighth");
  EXPECT_EQ(reflection_due(*world_), true);
  // Counting from entry 1 leaves seven of the eight, one too few.
  world_->state().lock()->memory.reflected_at_blocks = 1;
  EXPECT_EQ(reflection_due(*world_), false);
  // 8 minus 100 must count as nothing new and not wrap round to a huge number.
  world_->state().lock()->memory.reflected_at_blocks = 100;  // beyond the log: nothing since
  EXPECT_EQ(reflection_due(*world_), false);
  // Back to eight new entries, so that the open seal alone decides the next answer.
  world_->state().lock()->memory.reflected_at_blocks = 0;
  world_->state().lock()->profile.origin_sealed = false;
  EXPECT_EQ(reflection_due(*world_), false);
  poison();
  // A state that cannot be read gives no answer at all, which a caller can tell apart from "not
  // due".
  EXPECT_EQ(reflection_due(*world_), std::nullopt);
}

TEST_F(MindTurnTest, TheReplysOwnEntryMakesTheReflectionDue) {
  for (int i = 0; i < 6; ++i) owner("line " + std::to_string(i));
  model_.answer_with([](const fakes::RecordedRequest& r) {
    // The reflection asks the same server, and this phrase in its prompt tells it from the turn,
    // so the portrait and the reply cannot be mixed up.
    if (r.body.find("Your immutable origin") != std::string::npos)
      return fakes::stream_reply(WireForm::openai, std::vector<std::string>{"I am Pip."});
    return fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Noted."});
  });
  owner("seventh");  // 7 entries; the reply makes 8
  turn(mind("groq"));
  // The reflection runs on after the turn has ended, so the test waits for its event before it
  // reads the portrait.
  ASSERT_TRUE(stream_->wait_until([](const auto& got) {
    for (const auto& e : got)
      if (e == R"({"kind":"reflection.update","veskId":"v-test"})") return true;
    return false;
  }));
  EXPECT_EQ(world_->state().lock()->profile.self_portrait, "I am Pip.");
}

TEST_F(MindTurnTest, SevenEntriesStartNoReflection) {
  for (int i = 0; i < 5; ++i) owner("line " + std::to_string(i));
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Noted."}));
  owner("sixth");  // 6 entries; the reply makes 7
  turn(mind("groq"));
  EXPECT_EQ(memory().size(), 7u);
  EXPECT_EQ(reflection_due(*world_), false);
  // A reflection would start in the background, so its absence can be seen only after giving it
  // some real time to ask.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(model_.request_count(), 1u);
}

// ---- the naming-phase turn ----

class NamingTurnTest : public testing::MindWorldTest {
 protected:
  // Undoes what the base fixture sets up: the naming phase is the time before the Vesk has a name
  // and before its origin is sealed.
  void SetUp() override {
    MindWorldTest::SetUp();
    auto s = world_->state().lock();
    s->vesk.name.reset();
    s->profile.origin_sealed = false;
  }
  void naming(const llm::MindConfig& m) { drive(naming_turn(m, world_, sources_)); }
};

TEST_F(NamingTurnTest, AReplyIsStreamedAndAFailureIsOneScatteredToken) {
  owner("hello little one");
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Hi ", "you."}));
  naming(mind("groq"));
  EXPECT_EQ(said_pieces(replies()), (std::vector<std::string>{"Hi ", "you."}));
  EXPECT_EQ(last_entry().first, "self[groq|model-1]: Hi you.");

  owner("are you there?");
  model_.answer(fakes::error_reply(503, "busy"));
  naming(mind("groq"));
  const auto events = replies();
  ASSERT_GE(events.size(), 2u);
  // The events of the first turn are still in the list, so the failure is read from the end: its
  // one token, then the closing event.
  const json& token = events[events.size() - 2];
  const std::string text = token["token"];
  EXPECT_THAT(text, StartsWith("…my thoughts scattered — "));
  EXPECT_EQ(token["messageId"], "m2");
  EXPECT_EQ(events.back()["kind"], "chat.done");
  EXPECT_EQ(last_entry(), std::make_pair("mind error: " + text, Kind::System));
}

TEST_F(NamingTurnTest, ALineIsAnsweredOnceAndALaterOneEvenAfterTheVesksOwnWords) {
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Hi."}));
  owner("hello");
  naming(mind("groq"));
  // No line is waiting any more, so this turn must end without asking the mind, just as a turn
  // after the naming does.
  naming(mind("groq"));
  EXPECT_EQ(model_.request_count(), 1u);

  owner("what shall I call you?");
  // Written straight to memory, as words the Vesk said on its own. A turn that looked only at who
  // spoke last would take the owner's question as answered.
  append(Kind::Conversation, "self: I feel the chain humming.");
  naming(mind("groq"));
  ASSERT_EQ(model_.request_count(), 2u);
  const json messages = request_bodies()[1]["messages"];
  // The question stays last in the prompt although the Vesk's words were remembered after it.
  EXPECT_EQ(messages.back(), (json{{"role", "user"}, {"content", "what shall I call you?"}}));
  EXPECT_EQ(last_entry(), std::make_pair(std::string("self[groq|model-1]: Hi."), Kind::Conversation));
}

TEST(ToolExecutorStandIn, EveryNameIsAnUnknownTool) {
  runtime::Runtime rt{1};
  auto executor = no_tools_executor();
  EXPECT_EQ(fakes::run_for(rt, executor->run(nullptr, "web_search", json::object())),
            "I don't have a tool called 'web_search'.");
}

}  // namespace
}  // namespace dozez::world::mind_turn_test
