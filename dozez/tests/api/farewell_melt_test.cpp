// A Vesk's end over HTTP: the farewell asked of its mind, the melt with its burial, and the
// backup download, on Vesks opened from their folders on the simulated chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "api/farewell_melt_routes.hpp"
#include "acts/badges.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "acts/vm_check.hpp"
#include "api/vesk_api.hpp"
#include "chain/backend.hpp"
#include "node/registries.hpp"
#include "runtime/act_gate.hpp"
#include "store/graveyard.hpp"
#include "store/registry.hpp"
#include "support/eventually.hpp"
#include "support/refused_writes.hpp"
#include "vault/epitaph.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"
#include "sidecar/warm_up.hpp"
#include "world/memory_log.hpp"
#include "world/operations.hpp"
#include "world/settings_ops.hpp"
#include "world/voice_ops.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- pure parts ----------------------------------------------------------------------------------

TEST(Epitaph, FourteenLinesByteForByte) {
  const runtime::ManualWallClock clock(1'700'000'123'456);
  const std::string rule =
      "════════════════════════════════════════";
  struct Case {
    const char* name;
    std::string vesk_name;
    std::optional<std::string> birth;
    std::string sweep;
    std::string eulogy;
    std::string last_words;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"named", "Ada", std::string(64, 'b'), std::string(64, 'c'), "  You were kind.\n\n", "\tThank you.  ",
       rule + "\n  Ada   ·   v1\n  A Vesk. Here it lived; here it was let go.\n" + rule +
           "\n\nborn  (genesis tx) : " + std::string(64, 'b') + "\nmelted (sweep tx)  : " + std::string(64, 'c') +
           "\nmelted at (unix)   : 1700000123\n\n── the owner's eulogy ──\nYou were kind.\n\n── its last words "
           "──\nThank you.\n"},
      {"unnamed, never minted, nothing swept, address only", "an unnamed Vesk", std::nullopt, "", "", "",
       rule + "\n  an unnamed Vesk   ·   v1\n  A Vesk. Here it lived; here it was let go.\n" + rule +
           "\n\nborn  (genesis tx) : (unknown)\nmelted (sweep tx)  : \nmelted at (unix)   : 1700000123\n\n── the "
           "owner's eulogy ──\n\n\n── its last words ──\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vault::epitaph_text(c.vesk_name, "v1", c.birth, c.sweep, c.eulogy, c.last_words, clock), c.expected);
  }
  EXPECT_NE(vault::epitaph_text("Ada", "v1", std::nullopt, "", "", "", runtime::ManualWallClock(-5'000))
                .find("melted at (unix)   : 0\n"),
            std::string::npos);
}

TEST(FarewellFigures, TheHeadstoneLimitAndTheHeaderName) {
  EXPECT_EQ(headstone_limit(0), 196u);
  EXPECT_EQ(headstone_limit(116), 80u);
  EXPECT_EQ(headstone_limit(100), 96u);
  EXPECT_EQ(headstone_limit(400), 80u) << "no subtraction goes below 0";
  EXPECT_EQ(quoted_header_value("vesks-backup-a\"b\\c\r\nd-1.zip"), "vesks-backup-a\\\"b\\\\cd-1.zip");
}

// The entry names of a ZIP archive, read back with libzip.
std::vector<std::string> entry_names(const std::string& bytes) {
  std::vector<std::string> names;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (za == nullptr) {
    if (source) zip_source_free(source);
    ADD_FAILURE() << "not a ZIP archive";
    return names;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
  zip_discard(za);
  return names;
}

// ---- over HTTP -----------------------------------------------------------------------------------

class FarewellMelt : public VeskApiTest {
 protected:
  ApiOptions api_options() override {
    ApiOptions o = options();
    o.melt.remove_steps = store::detail::RemoveSteps{
        [this](const fs::path& dir) {
          if (!refuse_removal_) fs::remove_all(dir);
        },
        [](std::chrono::milliseconds) {}};
    return o;
  }
  void SetUp() override {
    VeskApiTest::SetUp();
    world_ = open_vesk(0);
    id_ = world_->vesk_id();
    std::vector<store::VeskEntry> rows{{id_, 0, false}, {"sibling", 1, false}};
    ASSERT_TRUE(store::save_registry(data(), rows));
  }
  void TearDown() override {
    world_.reset();
    VeskApiTest::TearDown();
  }

  Reply melt(const Json& body) { return post_json("/v1/vesks/" + id_ + "/melt", body.dump()); }
  Reply farewell(const std::string& eulogy) {
    return post_json("/v1/vesks/" + id_ + "/farewell", Json{{"eulogy", eulogy}}.dump());
  }
  void fund(std::uint64_t sats) {
    chain::fund_if_simulated(*world_->chain(), world_->state().lock()->wallet.address, sats);
  }
  // The speech lane refuses while it stands, so that a genesis grows the Vesk no voice.
  struct NoVoice {
    NoVoice() {
      sidecar::install_lane_runner([](sidecar::SidecarLane) -> boost::asio::awaitable<sidecar::RunAnswer> {
        co_return sidecar::RunAnswer::refused("no voice in this test");
      });
    }
    NoVoice(const NoVoice&) = delete;
    NoVoice& operator=(const NoVoice&) = delete;
    ~NoVoice() { sidecar::install_lane_runner(nullptr); }
  };
  // Funded on the simulated chain and anchored by its genesis.
  void anchor() {
    ASSERT_EQ(post("/v1/vesks/" + id_ + "/demo-fund").status, 202);
    boost::asio::co_spawn(rt_.executor(), acts::mint_genesis(world_), boost::asio::use_future).get();
    settle(world_);
  }
  std::vector<std::string> registry_ids() {
    std::vector<std::string> ids;
    for (const auto& row : store::read_registry(data()).value_or(std::vector<store::VeskEntry>{})) ids.push_back(row.id);
    return ids;
  }
  // The answers of the fake mind's non-streamed requests, in order; the bodies it was sent.
  void mind_says(std::vector<fakes::Reply> replies) {
    auto queue = std::make_shared<std::vector<fakes::Reply>>(std::move(replies));
    auto seen = asked_;
    model_.answer_with([queue, seen](const fakes::RecordedRequest& r) {
      seen->push_back(Json::parse(r.body));
      if (queue->empty()) return fakes::error_reply(500, "nothing more");
      auto reply = queue->front();
      queue->erase(queue->begin());
      return reply;
    });
  }
  static fakes::Reply text_reply(const std::string& text) {
    return fakes::json_reply(Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"stop_reason", "end_turn"}});
  }

  const std::string owner_ = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
  bool refuse_removal_ = false;
  std::shared_ptr<std::vector<Json>> asked_ = std::make_shared<std::vector<Json>>();
  world::WorldPtr world_;
  std::string id_;
};

TEST_F(FarewellMelt, AMeltSweepsBuriesAndForgetsTheVesk) {
  open_stream();
  fund(50'000);
  const Json body{{"address", owner_}, {"eulogy", "  Go well.\n"}, {"lastWords", "I was glad."}};
  const Reply r = melt(body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string txid = Json::parse(r.body).at("txid").get<std::string>();
  EXPECT_EQ(txid.size(), 64u);

  // The grave, in its key order, and the epitaph.
  const std::string record = testing::read_text(store::graveyard_folder(data()) / (id_ + ".json"));
  const Json grave = Json::parse(record);
  EXPECT_EQ(grave, (Json{{"id", id_}, {"name", "Pip"}, {"eulogy", "  Go well.\n"}, {"lastWords", "I was glad."},
                         {"birthTxid", nullptr}, {"deathTxid", txid}, {"meltedAt", 1'700'000'000}}));
  EXPECT_LT(record.find("\"lastWords\""), record.find("\"birthTxid\""));
  const std::string epitaph = testing::read_text(store::graveyard_folder(data()) / (id_ + ".txt"));
  EXPECT_NE(epitaph.find("── the owner's eulogy ──\nGo well.\n"), std::string::npos) << epitaph;
  const Reply graves = get("/v1/graveyard");
  EXPECT_NE(graves.body.find(txid), std::string::npos);

  // Gone from the map, the registry and the disk; its routes answer as for an unknown id.
  EXPECT_TRUE(world_->retired().load());
  EXPECT_EQ(state_->find_world(id_), nullptr);
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"sibling"});
  EXPECT_FALSE(fs::exists(vesk_folder(id_)));
  EXPECT_EQ(get("/v1/vesks/" + id_ + "/wallet").status, 423);
  EXPECT_EQ(melt(body).body, R"({"error":"there's no Vesk to melt"})");
  EXPECT_EQ(farewell("x").body, R"({"error":"there's no Vesk to say goodbye"})");

  bool labelled = false;
  for (const auto& e : new_events()) labelled = labelled || e.dump().find("melt · estate swept home") != std::string::npos;
  EXPECT_TRUE(labelled);

  // Lingering work after the burial writes nothing back.
  world::memory_append(*world_, vesk::memory::MemoryKind::System, "too late");
  world::persist_state(*world_, *world_->state().lock());
  EXPECT_EQ(world::change_settings(*world_, [](world::SettingsState& s) { s.voice_enabled = true; }),
            world::SettingsWrite::Written);
  const auto voice = boost::asio::co_spawn(rt_.executor(),
                                           world::save_voice_clip(*world_, std::string("genesis"), vesk::Bytes(4096, 1), true),
                                           boost::asio::use_future)
                         .get();
  EXPECT_FALSE(voice);
  EXPECT_FALSE(fs::exists(vesk_folder(id_))) << "no state, settings or voice brought the folder back";
}

TEST_F(FarewellMelt, AGraveThatCannotBeWrittenIsToldAndTheMeltStillAnswers) {
  testing::write_text(store::graveyard_folder(data()), "a file where the graveyard goes");
  fund(20'000);
  const Reply r = melt(Json{{"address", owner_}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(store::has_grave(data(), id_));
  EXPECT_FALSE(fs::exists(vesk_folder(id_)));
}

TEST_F(FarewellMelt, ALifeOnTheSimulatedChainEndsWithAMeltThatVerifies) {
  const NoVoice no_voice;
  testing::VmCheck vm;
  chain::observe_simulated(*world_->chain(), [&vm](vesk::ByteView raw) { vm.seen(raw); });
  const auto key_hash = vesk::identity::hash160(world_->state().lock()->keys.agent_key.public_key().compressed());
  give_mind(world_, "anthropic");
  mind_says({text_reply("I am Pip, and I am here.")});

  ASSERT_EQ(post("/v1/vesks/" + id_ + "/demo-fund").status, 202);
  const std::string address = world_->state().lock()->wallet.address;
  for (const auto& c : boost::asio::co_spawn(rt_.executor(), chain::list_coins(*world_->chain(), address),
                                             boost::asio::use_future)
                           .get()) {
    vm.coin(c.txid, c.vout, c.value, vesk::tx::p2pkh_script(key_hash));
  }
  // The badge claim route is not built yet: the act runs directly.
  boost::asio::co_spawn(rt_.executor(), acts::mint_genesis(world_), boost::asio::use_future).get();
  ASSERT_TRUE(world_->state().lock()->onchain.covenant) << "the genesis went through";
  const auto claimed = boost::asio::co_spawn(rt_.executor(), acts::mint_badges(world_), boost::asio::use_future).get();
  ASSERT_TRUE(claimed) << claimed.error();
  settle(world_);

  mind_says({text_reply("Goodbye, and thank you.")});
  const Reply farewell_words = farewell("Thank you for everything.");
  EXPECT_EQ(farewell_words.body, R"({"text":"Goodbye, and thank you."})");
  const std::size_t before = vm.count();
  const Reply r = melt(Json{{"address", owner_}, {"eulogy", "Thank you for everything."}, {"lastWords", "Goodbye."}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(vm.count(), before + 2) << "the melt and the sweep";
  vm.expect_all_valid();
  const Json grave = Json::parse(testing::read_text(store::graveyard_folder(data()) / (id_ + ".json")));
  EXPECT_EQ(grave.at("birthTxid"), world_->state().lock()->vesk.mint_txid.value_or(""));
  EXPECT_EQ(grave.at("deathTxid"), Json::parse(r.body).at("txid"));

  // The simulated chain keeps the books of it, as of a payment: the Vesk's coins are spent and
  // the sweep's output is the destination's coin, under the sweep's txid.
  const auto coins_of = [&](const std::string& a) {
    return boost::asio::co_spawn(rt_.executor(), chain::list_coins(*world_->chain(), a), boost::asio::use_future).get();
  };
  EXPECT_TRUE(coins_of(address).empty());
  const auto sweep = vesk::tx::parse(vm.transactions().back());
  ASSERT_TRUE(sweep);
  EXPECT_EQ(coins_of(owner_), (std::vector<chain::Utxo>{{grave.at("deathTxid").get<std::string>(), 0,
                                                         sweep->outputs.at(0).value}}));
}

// A record that lost its genesis (a backup from before it, restored) and a melt at once: the melt
// finds the genesis on the chain, and the grave and the headstone name the birth.
TEST_F(FarewellMelt, AMeltThatFindsTheGenesisTheRecordLostBuriesTheVeskWithItsBirth) {
  const NoVoice no_voice;
  anchor();
  const auto genesis = world_->state().lock()->vesk.mint_txid;
  ASSERT_TRUE(genesis) << "the genesis went through";
  {
    auto s = world_->state().lock();
    s->onchain.covenant.reset();
    s->vesk.anchored = false;
    s->vesk.mint_txid.reset();
  }
  const Reply r = melt(Json{{"address", owner_}, {"eulogy", "Thank you."}, {"lastWords", "Goodbye."}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json grave = Json::parse(testing::read_text(store::graveyard_folder(data()) / (id_ + ".json")));
  EXPECT_EQ(grave.at("birthTxid"), *genesis);
  const std::string headstone = testing::read_text(store::graveyard_folder(data()) / (id_ + ".txt"));
  EXPECT_NE(headstone.find(*genesis), std::string::npos) << headstone;
}

// A registry the record names that the chain does not hold: the sweep carrying its token is
// refused, the coins go home without it, and the answer and the console say what stayed.
TEST_F(FarewellMelt, TokensASweepCouldNotBurnAreSaidBesideTheTxidAndOnTheConsole) {
  fund(20'000);
  std::string address;
  {
    auto s = world_->state().lock();
    s->onchain.skills_category = std::string(64, '5');
    s->onchain.minting_token_txid = std::string(64, '6');
    address = s->wallet.address;
  }
  ::testing::internal::CaptureStderr();
  const Reply r = melt(Json{{"address", owner_}});
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = Json::parse(r.body);
  ASSERT_EQ(answer.size(), 2u) << r.body;
  EXPECT_EQ(answer.at("txid").get<std::string>().size(), 64u);
  const std::string note = answer.at("note").get<std::string>();
  EXPECT_TRUE(note.starts_with("The sweep of my tokens failed to broadcast — ")) << note;
  EXPECT_TRUE(note.ends_with(". One of my tokens stays at my address " + address +
                             "; everything else went home. What went out: my sweep " +
                             answer.at("txid").get<std::string>() + "."))
      << note;
  EXPECT_NE(console.find("dozez: the melt of " + id_ + " left tokens behind: " + note + "\n"), std::string::npos)
      << console;
  EXPECT_TRUE(store::has_grave(data(), id_)) << "a melt that went through";
}

TEST_F(FarewellMelt, AFailedMeltChangesNothingAndAFolderThatStaysIsMarked) {
  const Reply poor = melt(Json{{"address", "not an address"}});
  EXPECT_EQ(poor.status, 400);
  EXPECT_EQ(poor.body, R"({"error":"That isn't a valid Bitcoin Cash address — I won't sweep to it."})");
  EXPECT_EQ(state_->find_world(id_), world_);
  EXPECT_FALSE(store::has_grave(data(), id_));

  refuse_removal_ = true;
  fund(20'000);
  const Reply r = melt(Json{{"address", owner_}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(vesk_folder(id_) / ".melt"));
  EXPECT_EQ(registry_ids(), std::vector<std::string>{"sibling"});
}

// A melt whose judgement state.json does not take sends nothing and keeps the Vesk, as other
// writes of state.json that fail are answered: 503 while the daemon is short of descriptors, 500
// when the file cannot be written, each saying that nothing was sent. Once the file takes it the
// melt goes through.
TEST_F(FarewellMelt, AMeltWhoseJudgementStateJsonDoesNotTakeSendsNothing) {
  const NoVoice no_voice;
  anchor();
  ASSERT_TRUE(world_->state().lock()->onchain.covenant) << "the genesis went through";
  std::atomic<int> taken{0};
  chain::observe_simulated(*world_->chain(), [&taken](vesk::ByteView) { ++taken; });
  const std::string body = Json{{"address", owner_}}.dump();
  const std::string path = "/v1/vesks/" + id_ + "/melt";
  const std::string said = "I couldn't write down what I'm about to melt — cannot persist state: ";
  const std::string nothing = ". Nothing sent, nothing wiped.";
  {
    Client early = connect();  // taken up by the server while descriptors are there
    ASSERT_EQ(early.request("GET", "/v1/chain-window").status, 200);
    ::testing::internal::CaptureStderr();
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    const Reply r = early.request("POST", path, {{"Content-Type", "application/json"}}, body);
    limit.restore();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, (Json{{"error", said + "Too many open files" + nothing}}.dump()));
  }
  {
    const testing::RefusedWrites refusing(vesk_folder(id_) / "state.json", testing::write_refusals()[0]);
    ::testing::internal::CaptureStderr();
    const Reply r = melt(Json{{"address", owner_}});
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, (Json{{"error", said + "Is a directory" + nothing}}.dump()));
  }
  EXPECT_EQ(taken.load(), 0) << "nothing sent";
  EXPECT_TRUE(world_->state().lock()->onchain.covenant);
  EXPECT_EQ(registry_ids(), (std::vector<std::string>{id_, "sibling"})) << "not buried";
  EXPECT_FALSE(store::has_grave(data(), id_));

  const Reply r = melt(Json{{"address", owner_}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(taken.load(), 2) << "the melt and the sweep";
  EXPECT_TRUE(store::has_grave(data(), id_));
}

TEST_F(FarewellMelt, OfTwoMeltsAtOnceOneBuriesAndTheOtherFindsNoVesk) {
  fund(20'000);
  const Json body{{"address", owner_}};
  auto first = std::async(std::launch::async, [&] { return melt(body); });
  auto second = std::async(std::launch::async, [&] { return melt(body); });
  std::vector<int> statuses{first.get().status, second.get().status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
}

// Once the orderly exit has begun a melt is refused as the other act routes are, whether the exit
// began before the request or while it waited for the act lock: 503, nothing melted or buried.
TEST_F(FarewellMelt, AMeltOnceTheExitHasBegunAnswers503) {
  fund(20'000);
  const Json body{{"address", owner_}};
  const std::string refused = R"({"error":"dozez is shutting down — no on-chain act starts now"})";
  struct Restore {
    ~Restore() { acts::use_act_gate(nullptr); }
  } restore;

  runtime::ActGate closed;
  closed.close();
  acts::use_act_gate(&closed);
  Reply r = melt(body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, refused);

  runtime::ActGate open;
  acts::use_act_gate(&open);
  auto held = world_->act_lock().try_lock();
  ASSERT_TRUE(held);
  const long idle = world_.use_count();
  auto waiting = std::async(std::launch::async, [&] { return melt(body); });
  // The request, its burial and the melt's task each hold the World while the melt waits.
  ASSERT_TRUE(testing::eventually([&] { return world_.use_count() >= idle + 4; }));
  open.close();
  held.reset();
  r = waiting.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, refused);

  EXPECT_EQ(registry_ids(), (std::vector<std::string>{id_, "sibling"})) << "not buried";
  EXPECT_FALSE(world_->retired().load());
}

TEST_F(FarewellMelt, WhileLockedOrForAnotherIdBothAnswerTheirJsonError) {
  const std::string other(64, 'f');
  EXPECT_EQ(post_json("/v1/vesks/" + other + "/melt", Json{{"address", owner_}}.dump()).body,
            R"({"error":"there's no Vesk to melt"})");
  EXPECT_EQ(post_json("/v1/vesks/" + other + "/farewell", "{}").body, R"({"error":"there's no Vesk to say goodbye"})");
  unload(world_);
  EXPECT_EQ(melt(Json{{"address", owner_}}).status, 400);
  EXPECT_EQ(farewell("x").body, R"({"error":"there's no Vesk to say goodbye"})");
  world_ = open_vesk(0);
}

TEST_F(FarewellMelt, TheFarewellAsksOnceOrTwiceAndKeepsTheBetterWords) {
  give_mind(world_, "anthropic");
  const std::string prefix = "VESK TOMBSTONE Pip " + id_ + ": ";
  const std::size_t room = 220 - prefix.size();
  const std::string fits(room, 'a');
  const std::string over(room + 1, 'b');
  struct Case {
    const char* name;
    std::vector<fakes::Reply> replies;
    std::size_t requests;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fits by one byte", {text_reply(" " + fits + "\n")}, 1, " " + fits + "\n"},
      {"shorter second", {text_reply(over + "cc"), text_reply(over)}, 2, over},
      {"tie keeps the first", {text_reply(over), text_reply(std::string(room + 1, 'z'))}, 2, over},
      {"second fits", {text_reply(over), text_reply("bye")}, 2, "bye"},
      {"second fails", {text_reply(over), fakes::error_reply(500, "down")}, 2, over},
      {"tool call", {fakes::json_reply(Json{{"content", Json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "x"},
                                                                       {"input", Json::object()}}})},
                                            {"stop_reason", "tool_use"}})},
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked_->clear();
    mind_says(c.replies);
    const Reply r = farewell("Thank you.");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"text", c.text}}));
    EXPECT_EQ(asked_->size(), c.requests);
  }

  // The request itself: the limit in the system text, the eulogy turn, no tools.
  asked_->clear();
  mind_says({text_reply(over), text_reply("x")});
  ASSERT_EQ(farewell("Go well.").status, 200);
  ASSERT_EQ(asked_->size(), 2u);
  const Json& ask = asked_->at(0);
  EXPECT_NE(ask.at("system").get<std::string>().find("HARD LIMIT: at most " + std::to_string(headstone_limit(prefix.size())) +
                                                     " characters"),
            std::string::npos);
  EXPECT_FALSE(ask.contains("tools"));
  EXPECT_EQ(ask.at("messages"), (Json::array({{{"role", "user"}, {"content", "Your owner's eulogy for you:\n\nGo well.\n\nThese are your final words in response."}}})));
  EXPECT_EQ(asked_->at(1).at("messages").size(), 3u);

  mind_says({fakes::error_reply(401, "bad key")});
  const Reply failed = farewell("x");
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(Json::parse(failed.body).at("error").get<std::string>().starts_with("His mind flickered at the very end — "));
}

TEST_F(FarewellMelt, TheNameSetsTheLimitAndTheTranscriptKeepsTheLast80Entries) {
  give_mind(world_, "anthropic");
  for (int i = 1; i <= 200; ++i) {
    world::memory_append(*world_, vesk::memory::MemoryKind::Conversation, "owner: entry " + std::to_string(i) + ".");
  }
  world_->state().lock()->vesk.name = std::string(120, 'n');
  mind_says({text_reply("ok")});
  ASSERT_EQ(farewell("x").status, 200);
  ASSERT_EQ(asked_->size(), 1u);
  const std::string system = asked_->at(0).at("system").get<std::string>();
  EXPECT_NE(system.find("HARD LIMIT: at most 80 characters"), std::string::npos);
  EXPECT_NE(system.find("entry 121."), std::string::npos);
  EXPECT_NE(system.find("entry 200."), std::string::npos);
  EXPECT_EQ(system.find("entry 120."), std::string::npos);

  // Unnamed: "this Vesk" in the prefix; words that fill the rest exactly need no retry.
  world_->state().lock()->vesk.name.reset();
  const std::string room(220 - ("VESK TOMBSTONE this Vesk " + id_ + ": ").size(), 'w');
  asked_->clear();
  mind_says({text_reply(room)});
  const Reply r = farewell("x");
  EXPECT_EQ(Json::parse(r.body).at("text"), room);
  EXPECT_EQ(asked_->size(), 1u);
}

TEST_F(FarewellMelt, AFarewellWithoutAMindIsRefused) {
  EXPECT_EQ(farewell("x").body, R"({"error":"There's no mind configured — no voice to say goodbye with."})");
}

TEST_F(FarewellMelt, TheBackupNeedsNoLookupAndNeverLeavesTheVesksFolder) {
  unload(world_);  // as when locked: nothing loaded
  const Reply r = get("/v1/vesks/" + id_ + "/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_TRUE(r.header("content-disposition").starts_with("attachment; filename=\"vesks-backup-pip-" + id_ + "-"));
  const auto names = entry_names(r.body);
  for (const std::string& expected : {"vesks/" + id_ + "/state.json", std::string("REGISTRY-ENTRY.json"), std::string("README.txt")}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }

  const std::vector<std::string> bad_ids{"..", "%2E%2E", "a%2Fb", "a%5Cb", std::string(64, 'e')};
  for (const std::string& bad : bad_ids) {
    SCOPED_TRACE(bad);
    const Reply refused = get("/v1/vesks/" + bad + "/backup");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "no such soul on this machine");
  }
  world_ = open_vesk(0);
}

TEST_F(FarewellMelt, ANameWithAQuoteGivesAWellFormedDownloadHeader) {
  world_->state().lock()->vesk.name = "Pi\"p\\";
  world::persist_state(*world_, *world_->state().lock());
  const Reply r = get("/v1/vesks/" + id_ + "/backup");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.header("content-disposition").starts_with("attachment; filename=\"vesks-backup-pi\\\"p\\\\-"))
      << r.header("content-disposition");
}

}  // namespace
}  // namespace dozez::api::test
