// The pre-birth routes over a real server, against a fake model: the view, the mind and its
// probe, the streamed replies of begin and chat, the name box, and the mint on the simulated
// chain.
#include <gmock/gmock.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/prebirth_routes.hpp"
#include "api_fixture.hpp"
#include "process_lanes.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/model_server.hpp"
#include "prebirth/newborn_prompt.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lane_state.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/engine_install.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "store/registry.hpp"
#include "vault/create_unlock.hpp"
#include "vault/key_bundle.hpp"
#include "vault/keystore_writer.hpp"
#include "vault/mint.hpp"
#include "vesk/identity.hpp"

namespace dozez::api::test {
namespace {

using fakes::WireForm;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using prebirth::Turn;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The whole body for an untouched conversation. The mint test compares against it again, because a
// successful mint has to leave nothing of the old conversation behind.
constexpr std::string_view kFreshView = R"({"hasMind":false,"begun":false,"name":null)"
                                        R"(})";
const std::string kPassphrase = "a long passphrase";

// Scripts the text-to-speech lane for one test.
class TtsLane {
 public:
  // Reports the given state for the speech lane and off for any other. The source is installed
  // globally rather than per object, so two of these must not be alive at once: the first one
  // destroyed would remove the source for both.
  explicit TtsLane(sidecar::WarmState state) {
    sidecar::install_lane_state_source([state](sidecar::SidecarLane lane) {
      return lane == sidecar::SidecarLane::tts ? state : sidecar::WarmState::off;
    });
  }
  ~TtsLane() { sidecar::install_lane_state_source(nullptr); }
  // Copying is ruled out because the destructor of a copy would uninstall the source while the
  // original still relies on it.
  TtsLane(const TtsLane&) = delete;
  TtsLane& operator=(const TtsLane&) = delete;
};

// A chunked answer read as it arrives: the head, then one chunk at a time.
class StreamedAnswer {
 public:
  // Sends a request without a body and reads the answer's head.
  StreamedAnswer(std::uint16_t port, const std::string& method, const std::string& target)
      : client_(port) {
    // The constructor returns as soon as the blank line after the headers has arrived, so the body
    // is still unread and can be taken chunk by chunk while the server is producing it.
    client_.send(client_.build(method, target));
    head_ = client_.read_until("\r\n\r\n");
  }
  const std::string& head() const { return head_; }

  // The next chunk's data; nothing at the last chunk.
  std::optional<std::string> next() {
    // A chunk is its size in hex, a line break, the data and another line break, as in
    // "3\r\nHel\r\n". The number conversion stops at the carriage return by itself.
    std::string size_line = client_.read_until("\r\n");
    const std::size_t size = std::stoul(size_line, nullptr, 16);
    if (size == 0) {
      // The zero-sized chunk is followed by an empty line, which has to be consumed for the answer
      // to be read completely.
      client_.read_until("\r\n");
      return std::nullopt;
    }
    // Reads up to the next line break instead of counting bytes, so data with a CRLF inside would
    // be cut short. The comparison with the announced size below catches that case. Bare newlines,
    // as in the failure text, are no problem.
    std::string data = client_.read_until("\r\n");
    data.resize(data.size() - 2);
    EXPECT_EQ(data.size(), size) << "a chunk holding a line break";
    return data;
  }
  // Blocks until the last chunk, so a test calls it only once the stream is sure to end.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    while (auto chunk = next()) out.push_back(std::move(*chunk));
    return out;
  }
  Client& client() { return client_; }

 private:
  Client client_;
  std::string head_;
};

class PrebirthRoutes : public ApiTest {
 protected:
  ApiOptions options() const override {
    ApiOptions o = ApiTest::options();
    // The probe measures the mind's speed on this clock, so a test decides exactly how long a
    // reply took by advancing it, without waiting.
    o.probe_clock = clock_;
    return o;
  }

  Reply put_mind(const std::string& base_url, const std::string& preset = "openai") {
    const Json body{{"preset", preset}, {"baseUrl", base_url}, {"model", "m"}};
    return connect().request("PUT", "/v1/prebirth/mind", {{"Content-Type", "application/json"}},
                             body.dump());
  }
  Reply name(const std::string& name) {
    return post_json("/v1/prebirth/name", Json{{"name", name}}.dump());
  }
  Reply chat(const std::string& text) {
    return post_json("/v1/prebirth/chat", Json{{"text", text}}.dump());
  }
  Reply begin() { return connect().request("POST", "/v1/prebirth/begin"); }
  // Read once the mint has settled: a first Vesk's keystore in its place, the conversation spent.
  Reply mint(const std::string& passphrase = kPassphrase) {
    const Reply r = post_json("/v1/prebirth/mint", Json{{"passphrase", passphrase}}.dump());
    // Waits for the work behind the mint to finish after the reply has been read. Checks of the
    // registry, the keystore or a fresh view would otherwise race with it.
    settled();
    return r;
  }
  Json view() { return Json::parse(get("/v1/prebirth").body); }
  // Despite its name, take_for_mint leaves the conversation in place: tests read the transcript
  // repeatedly and find the earlier turns still there.
  std::vector<Turn> transcript() { return state_->prebirth()->take_for_mint().transcript; }

  // Starts POST begin and reads its head.
  std::unique_ptr<StreamedAnswer> begin_streaming() {
    // Unlike begin(), which returns only with the complete reply, this returns after the head and
    // leaves the pieces to be read one at a time.
    return std::make_unique<StreamedAnswer>(port_, "POST", "/v1/prebirth/begin");
  }

  // Waits (bounded) until the newborn has answered once.
  bool wait_until_begun() {
    // The reply is recorded separately from its delivery, so the last chunk can arrive before
    // begun turns true. Up to 500 rounds of 10 ms are about five seconds, after which the caller's
    // assertion fails instead of hanging.
    for (int i = 0; i < 500; ++i) {
      if (view()["begun"] == true) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<fakes::ManualClock> clock_ = std::make_shared<fakes::ManualClock>();
  fakes::FakeModelServer model_;
};

TEST_F(PrebirthRoutes, WithoutAMindNothingStartsAndNothingIsRecorded) {
  const Reply fresh = get("/v1/prebirth");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, kFreshView);

  const Reply probe = post_json("/v1/prebirth/mind/validate", "");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, R"({"ok":false,"error":"no mind is set","warning":null})");

  // Both requests are made before the loop body first runs. The text sent to chat must be refused
  // before it is recorded, which the empty transcript below confirms.
  for (const Reply& refused : {begin(), chat("hello")}) {
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "");
  }
  EXPECT_THAT(transcript(), IsEmpty());

  // A name can be set without a mind, but it is not enough to mint. The refusal comes as a 200
  // with an error field, unlike the 400 for begin and chat.
  ASSERT_EQ(name("Ada").status, 202);
  const Reply minted = mint();
  EXPECT_EQ(minted.status, 200);
  EXPECT_EQ(minted.body, R"({"error":"no mind or name set yet"})");
  EXPECT_EQ(model_.request_count(), 0u);
}

// The spaces at the ends are there to show that no field is trimmed or tidied, in contrast to the
// name, which is trimmed. The fourth setting is not sent and is stored as an empty string.
TEST_F(PrebirthRoutes, TheMindIsKeptExactlyAsSent) {
  const Json body{{"preset", " openai "}, {"baseUrl", "http://x/ "}, {"model", "m "}};
  const Reply r = connect().request("PUT", "/v1/prebirth/mind",
                                    {{"Content-Type", "application/json"}}, body.dump());
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(state_->prebirth()->take_for_mint().mind,
            (prebirth::ProviderSettings{" openai ", "http://x/ ", "m ", ""}));
  EXPECT_EQ(view()["hasMind"], true);
}

TEST_F(PrebirthRoutes, BeginStreamsEachPieceAsItsOwnChunkAndRecordsTheReply) {
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Hel", "lo", " you"}));

  auto answer = begin_streaming();
  EXPECT_THAT(answer->head(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer->head(), HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(answer->head(), HasSubstr("Transfer-Encoding: chunked\r\n"));
  // One chunk for each piece, with the same boundaries, shows that pieces are neither merged nor
  // split on the way. The transcript holds them joined into a single turn.
  EXPECT_EQ(answer->rest(), (std::vector<std::string>{"Hel", "lo", " you"}));
  ASSERT_TRUE(wait_until_begun());
  const std::string awakening(prebirth::kAwakeningTurn);
  EXPECT_EQ(transcript(), (std::vector<Turn>{{"user", awakening}, {"assistant", "Hello you"}}));

  // A second begin adds no turn of its own and asks for one more reply.
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Again"}));
  const Reply again = begin();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "Again");
  // begun has been true since the first reply, so it cannot signal the second one; the number of
  // turns is polled instead.
  dozez::testing::eventually([&] { return transcript().size() >= 3; });
  EXPECT_EQ(transcript(), (std::vector<Turn>{{"user", awakening},
                                             {"assistant", "Hello you"},
                                             {"assistant", "Again"}}));
}

// The first piece has to come through while the mind is still silent. A server that collected the
// whole reply first would leave next() waiting, since this reply has no end of its own.
TEST_F(PrebirthRoutes, PiecesReachTheBrowserBeforeTheMindHasFinished) {
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  // One piece, then silence: the mind has not finished while the browser reads it.
  std::vector<fakes::Reply::Part> parts{
      fakes::Reply::Part{0ms, fakes::piece_event(WireForm::openai, "Hel")}};
  model_.answer(fakes::stream_reply(WireForm::openai, std::move(parts), fakes::Reply::End::hang));

  auto answer = begin_streaming();
  EXPECT_EQ(answer->next(), "Hel");
  // Cutting the connection ends the stream. The failure is appended as one more chunk after the
  // text already sent, because the status line went out long before.
  model_.stop();  // the stream breaks off
  const std::vector<std::string> rest = answer->rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_THAT(rest[0], StartsWith("\n\n(My mind isn't answering — stream broke: "));
  // A reply that broke off does not count as the newborn's first answer, even though the browser
  // has seen part of it.
  EXPECT_EQ(view()["begun"], false);
}

// The mind's 500 does not become the route's status: the answer is 200 and the failure is text in
// its body. The owner's line remains in the transcript without a reply after it, and the
// conversation has not begun.
TEST_F(PrebirthRoutes, AFailingMindEndsTheStreamWithItsFailure) {
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  model_.answer(fakes::error_reply(500, "the model fell over"));
  const Reply r = chat("hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body,
            "\n\n(My mind isn't answering — openai answered 500 Internal Server Error: the model "
            "fell over)");
  EXPECT_EQ(view()["begun"], false);
  EXPECT_EQ(transcript(), (std::vector<Turn>{{"user", "hello"}}));
}

// No awakening turn is put in front when the owner speaks first. The spaces around the text are
// kept both in the transcript and as the turn's content.
TEST_F(PrebirthRoutes, ChatBeforeBeginOpensTheConversationWithTheOwnersLine) {
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Hello!"}));
  const Reply r = chat("  hi  ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello!");
  ASSERT_TRUE(wait_until_begun());
  EXPECT_EQ(transcript(), (std::vector<Turn>{{"user", "  hi  "}, {"assistant", "Hello!"}}));
}

TEST_F(PrebirthRoutes, ABrowserThatLeavesMidReplyDoesNotLoseTheReply) {
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  // The cut falls just behind the blank line that closes the event containing "Hel", so the first
  // part is a complete event the server can pass on. Adding 2 includes the two newlines
  // themselves.
  const std::string body = fakes::stream_body(WireForm::openai, {"Hel", "lo"});
  // Everything up to the first piece at once, the rest after the browser has gone.
  const std::size_t cut = body.find("Hel") + body.substr(body.find("Hel")).find("\n\n") + 2;
  model_.answer(fakes::stream_reply(WireForm::openai,
                                    {fakes::Reply::Part{0ms, body.substr(0, cut)},
                                     fakes::Reply::Part{300ms, body.substr(cut)}}));

  auto answer = begin_streaming();
  EXPECT_EQ(answer->next(), "Hel");
  // The browser leaves while the second part is still held back for 300 ms. The server has to go
  // on reading the mind without anyone listening, since the recorded turn must be the full
  // "Hello".
  answer->client().close();
  ASSERT_TRUE(wait_until_begun());
  EXPECT_EQ(transcript().back(), (Turn{"assistant", "Hello"}));
}

TEST_F(PrebirthRoutes, TheRealSpeechLaneAddsTheVramSentenceOnceWarm) {
  // The repository's engine, installed where discovery looks, on a port of the test's own.
  const unsigned short port = testing::LoopbackSocket(false).port();
  testing::ScopedEnv endpoint("VESKS_VOICE", "127.0.0.1:" + std::to_string(port));
  testing::install_engine(*sidecar::app_dir(data()), sidecar::SidecarLane::tts, DOZEZ_TTS_ENGINE);
  auto found = sidecar::discover_lane(data(), sidecar::SidecarLane::tts, port, 600);
  ASSERT_TRUE(found);
  // The registry is the process's: its files go where it reads them.
  const testing::ProcessLanes process_lanes(data());
  const std::filesystem::path& lanes = process_lanes.dir();
  // Only the speech lane is described; the other is null. This file and the consent below have to
  // exist before ensure_warm is called, as it works from what is registered in this directory.
  testing::write_text(lanes / "daemon.json", nlohmann::json{{"tts", found->to_json()}, {"asr", nullptr}}.dump());
  sidecar::record_download_consent(lanes, sidecar::SidecarLane::tts);

  // The name localhost makes the mind count as local. Only a local mind is timed, and the sentence
  // about memory appears only as part of the warning for a slow one.
  ASSERT_EQ(put_mind("http://localhost:" + std::to_string(model_.http().port())).status, 202);
  model_.answer_with([this](const fakes::RecordedRequest&) {
    // The reply has 35 characters: 21 digits and 14 commas. Over 2 s on the probe's clock that is
    // slow enough to bring up the warning both times, so the state of the engine is the only
    // difference between the two probes.
    clock_->advance(std::chrono::seconds(2));
    return fakes::stream_reply(WireForm::openai, std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"});
  });
  const std::string vram = "The voice engine is holding ~6 GB of VRAM right now";
  EXPECT_THAT(post_json("/v1/prebirth/mind/validate", "").body, Not(HasSubstr(vram)));

  // Starts the real engine and waits on the real clock, for up to 30 s; the manual clock serves
  // only the probe.
  auto warm = rt_.block_on(sidecar::ensure_warm(sidecar::SidecarLane::tts, std::chrono::seconds(30),
                                                *runtime::steady_clock()));
  ASSERT_TRUE(warm) << warm.error();
  EXPECT_THAT(post_json("/v1/prebirth/mind/validate", "").body, HasSubstr(vram));
  // The engine runs outside the test's own objects, so it is stopped explicitly before the fixture
  // goes away.
  rt_.block_on(sidecar::stop(sidecar::registry(), sidecar::SidecarLane::tts));
}

TEST_F(PrebirthRoutes, ProbesTheMindAndWarnsOfASlowLocalOne) {
  const std::string slow =
      "This mind works, but it generated only ~5 tokens/s — conversation will feel slow, and a "
      "birth (first words, genesis voice) may take minutes.";
  const std::string vram =
      " The voice engine is holding ~6 GB of VRAM right now, which this mind is likely fighting "
      "for.";
  const std::string consider = " Consider a smaller local model or a cloud mind.";
  const std::string port = std::to_string(model_.http().port());
  // "127.1" reaches the fake without naming it the way a local address is recognised.
  const std::string elsewhere = "http://127.1:" + port;
  // Dumping the text as JSON adds the quotes and escaping, so the expected body is compared
  // exactly.
  const auto warned = [](const std::string& warning) {
    return R"({"ok":true,"error":null,"warning":)" + Json(warning).dump() + "}";
  };
  // Together 35 characters in three pieces, which over 2 s are reported as roughly 5 tokens/s.
  const std::vector<std::string> forty_ish = {"1,2,3,4,5,", "6,7,8,9,10,", "11,12,13,14,15"};

  struct Case {
    const char* what;
    std::string base_url;
    fakes::Reply reply;
    // Time that passes on the manual clock while the fake answers, not time the test spends.
    std::chrono::milliseconds took;
    sidecar::WarmState tts;
    std::string expected;
  };
  std::vector<Case> cases;
  // The engine is still warming here, which is not enough for the memory sentence; only the warm
  // state adds it.
  cases.push_back({"localhost, 35 characters in 2 s", "http://localhost:" + port,
                   fakes::stream_reply(WireForm::openai, forty_ish), 2000ms,
                   sidecar::WarmState::warming,
                   warned(slow + consider)});
  cases.push_back({"merely containing 127.0.0.1, the voice engine warm",
                   elsewhere + "/via/127.0.0.1", fakes::stream_reply(WireForm::openai, forty_ish),
                   2000ms, sidecar::WarmState::warm,
                   warned(slow + vram + consider)});
  // One token in 0.1 s is 10 tokens/s, which is fast enough to pass without a warning even with
  // the voice engine warm.
  cases.push_back({"3 characters in 0.1 s count as one token", model_.base_url(),
                   fakes::stream_reply(WireForm::openai, std::vector<std::string>{"1,2"}), 100ms,
                   sidecar::WarmState::warm, R"({"ok":true,"error":null,"warning":null})"});
  // A single character after a full minute would be very slow, but the speed of a mind that is not
  // local is not judged.
  cases.push_back({"another machine is not timed", elsewhere,
                   fakes::stream_reply(WireForm::openai, std::vector<std::string>{"r"}), 60000ms,
                   sidecar::WarmState::warm, R"({"ok":true,"error":null,"warning":null})"});
  cases.push_back({"a refusal", model_.base_url(), fakes::error_reply(401, "bad key"), 0ms,
                   sidecar::WarmState::off,
                   R"({"ok":false,"error":"openai answered 401 Unauthorized: bad key","warning":null})"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each case and removed at the end of the round, so one case's engine state
    // cannot leak into the next.
    TtsLane lane(c.tts);
    ASSERT_EQ(put_mind(c.base_url).status, 202);
    // Clears the earlier cases' requests, so the count below shows that one probe sends exactly
    // one request.
    model_.http().clear_requests();
    // The fake takes its time on the probe's own clock.
    model_.answer_with([this, reply = c.reply, took = c.took](const fakes::RecordedRequest&) {
      // Advancing inside the handler puts the delay between the probe's request and the reply,
      // which is the span the probe measures.
      clock_->advance(took);
      return reply;
    });
    const Reply r = post_json("/v1/prebirth/mind/validate", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected);
    EXPECT_EQ(model_.request_count(), 1u);
  }

  // The two probes, byte for byte.
  model_.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"ok"}));
  // A local mind is asked to count to 40, which yields enough text to measure a speed. Any other
  // is asked for a single word, since only its answering matters. The order of the two addresses
  // matches bodies[0] and bodies[1].
  std::vector<std::string> bodies;
  for (const std::string& base : {model_.base_url(), elsewhere}) {
    ASSERT_EQ(put_mind(base).status, 202);
    model_.http().clear_requests();
    ASSERT_EQ(post_json("/v1/prebirth/mind/validate", "").status, 200);
    ASSERT_EQ(model_.request_count(), 1u);
    EXPECT_EQ(model_.requests()[0].path, "/chat/completions");
    bodies.push_back(model_.requests()[0].body);
  }
  EXPECT_EQ(bodies[0],
            R"({"messages":[{"content":"Reply with the numbers 1 to 40, separated by commas. )"
            R"(Nothing else.","role":"system"},{"content":"Go.","role":"user"}],"model":"m",)"
            R"("stream":true})");
  EXPECT_EQ(bodies[1],
            R"({"messages":[{"content":"Reply with the single word: ready.","role":"system"},)"
            R"({"content":"Are you there?","role":"user"}],"model":"m","stream":true})");
}

TEST_F(PrebirthRoutes, ANameIsTrimmedAndMustFit) {
  // 24 characters take 48 bytes here, so the case passes only if the limit counts characters and
  // not bytes.
  std::string accented;
  for (int i = 0; i < 24; ++i) accented += "\xc3\xa9";  // 24 × é, 48 bytes
  struct Case {
    std::string sent;
    int status;
    std::optional<std::string> stored;  // the name afterwards
  };
  // The cases share one conversation and run in order, so a refused name must leave the previously
  // accepted one in place: after the 25 letters and after the blanks the accented name is still
  // stored. Trimming covers the no-break space (U+00A0) as well as tabs and ordinary spaces.
  const std::vector<Case> cases = {
      {"abcdefghijklmnopqrstuvwx", 202, "abcdefghijklmnopqrstuvwx"},
      {accented, 202, accented},
      {"abcdefghijklmnopqrstuvwxy", 400, accented},
      {"   ", 400, accented},
      {"\t Ada \u00a0", 202, "Ada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const Reply r = name(c.sent);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    const Json v = view();
    EXPECT_EQ(v["name"], c.stored ? Json(*c.stored) : Json(nullptr));
  }
}

TEST_F(PrebirthRoutes, MintingStartsAFreshConversationForTheNextNewborn) {
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  ASSERT_EQ(name("Ada").status, 202);

  // Seven characters, one below the minimum of eight. The refusal is an error field in a 200
  // answer and must leave mind and name usable for the next attempt.
  const Reply short_pass = mint("1234567");
  EXPECT_EQ(short_pass.status, 200);
  EXPECT_EQ(short_pass.body, R"({"error":"passphrase must be at least 8 characters"})");
  EXPECT_EQ(view()["name"], "Ada") << "a refused mint keeps the conversation";

  const Reply first = mint();
  ASSERT_EQ(first.status, 200);
  const Json seed = Json::parse(first.body);
  // The seed is the only field, which distinguishes a first mint from the answer for a sibling.
  ASSERT_EQ(seed.size(), 1u) << first.body;
  ASSERT_EQ(seed["seed"].size(), 24u);
  std::string words;
  for (const Json& w : seed["seed"]) words += (words.empty() ? "" : " ") + w.get<std::string>();

  // The words are those sealed in the keystore, and the newborn is account 0 of them.
  auto opened = rt_.block_on(vault::unlock_vault(data(), vesk::SecureString(kPassphrase)));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->phrase.view(), words);
  const std::string first_id = testing::id_at(words, 0);
  // Checks the id_at helper against a derivation written out in full, so that it can be relied on
  // further down for account 1.
  EXPECT_EQ(first_id, vesk::identity::fingerprint(
                          vesk::seed::derive_key(testing::parsed(words), 0, "")->public_key())
                          .hex());
  EXPECT_TRUE(state_->find_world(first_id));
  EXPECT_EQ(get("/v1/prebirth").body, kFreshView);

  // The sibling needs a mind and a name of its own.
  EXPECT_EQ(mint().body, R"({"error":"no mind or name set yet"})");
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  ASSERT_EQ(name("Bea").status, 202);
  // An empty passphrase is accepted here, although the minimum length was enforced for the first
  // mint: the vault is already open, and the sibling is derived from the same words as account 1.
  const Reply sibling = mint("");
  EXPECT_EQ(sibling.status, 200);
  EXPECT_EQ(sibling.body, R"({"id":")" + testing::id_at(words, 1) + R"(","index":1,"sibling":true})");
  EXPECT_EQ(get("/v1/prebirth").body, kFreshView);
  // Both newborns are registered; the second mint added a row and did not replace the first.
  EXPECT_EQ(store::load_registry(data()).size(), 2u);
}

TEST_F(PrebirthRoutes, ALockedVaultIsUnlockedBeforeASiblingIsMinted) {
  // The keystore is written straight to disk, so the server finds a vault it has never unlocked.
  auto sealed = vault::write_keystore_blocking(
      data(), kPassphrase,
      vault::KeyBundle{vesk::SecureString(testing::kPhrase), vesk::SecureString()}, kCheapKdf);
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  ASSERT_EQ(name("Ada").status, 202);
  // The passphrase sent is the right one for this keystore, and the mint is still refused: minting
  // does not unlock a vault on the way. The name survives for a retry after unlocking.
  EXPECT_EQ(Json::parse(mint().body), (Json{{"error", std::string(vault::kHasBloodline)}}));
  EXPECT_EQ(view()["name"], "Ada");
}

// Both requests go out on separate connections before either answer is read, so the server may
// handle them at the same time. Only one may take the conversation with its mind and name.
TEST_F(PrebirthRoutes, TwoMintsSentTogetherMintOneVesk) {
  ASSERT_EQ(put_mind(model_.base_url()).status, 202);
  ASSERT_EQ(name("Ada").status, 202);
  const std::string request = Json{{"passphrase", kPassphrase}}.dump();
  Client a = connect();
  Client b = connect();
  a.send(a.build("POST", "/v1/prebirth/mint", {{"Content-Type", "application/json"}}, request));
  b.send(b.build("POST", "/v1/prebirth/mint", {{"Content-Type", "application/json"}}, request));
  std::vector<Json> answers{Json::parse(a.read().body), Json::parse(b.read().body)};
  // These requests bypass the mint() helper, so the wait for unfinished work has to be made here
  // before the registry is read.
  settled();
  // Which request wins is not fixed. Sorting by the presence of an error, where false comes before
  // true, puts the successful answer first.
  std::sort(answers.begin(), answers.end(),
            [](const Json& x, const Json& y) { return x.contains("error") < y.contains("error"); });
  EXPECT_TRUE(answers[0].contains("seed")) << answers[0].dump();
  // The loser finds the conversation already spent, so it gets the same message as a mint with
  // nothing set, and no sibling is minted by accident.
  EXPECT_EQ(answers[1], (Json{{"error", "no mind or name set yet"}}));
  EXPECT_EQ(store::load_registry(data()).size(), 1u);
  EXPECT_EQ(state_->worlds().size(), 1u);
}

}  // namespace
}  // namespace dozez::api::test
