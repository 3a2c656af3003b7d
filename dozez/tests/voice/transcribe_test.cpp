// The transcription request: the staged clip, its removal, the prompt and the reply's reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/transcribe.hpp"
#include "fakes/http_server.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::asr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using testing::ScopedEnv;
using testing::TempDir;

// The bytes are one repeated value without a WAV header; the tests look at the size and at what
// reaches the peer. Different fills tell two clips apart.
vesk::Bytes clip_of(std::size_t size, char fill = 'a') { return vesk::Bytes(size, static_cast<std::uint8_t>(fill)); }

// The staged clips (and planted links) in the temporary folder.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("vesk-asr-")) out.push_back(e.path());
  }
  return out;
}

// What the peer saw of the staged file while the request was in.
struct Seen {
  std::string path;
  std::string bytes;
  fs::perms perms = fs::perms::none;
  // Stays false for a symbolic link, because the type is read without following it.
  bool regular = false;
};

// Points both the temporary folder and the transcription endpoint at things the test owns. A call
// to hear stages a clip under tmp and posts its path to peer, whose handler notes the file in seen
// before replying. The file has to be examined there, as it is gone once the call returns. tmp and
// peer are declared ahead of the ScopedEnv members that read them.
struct AsrPeer : ::testing::Test {
  runtime::Runtime rt{2};
  fakes::HttpServer peer;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv asr{"VESKS_ASR", "127.0.0.1:" + std::to_string(peer.port())};
  // Guards seen, since the handler runs apart from the test's own thread and two requests can be
  // in at once.
  std::mutex mutex;
  // Filled before the reply is returned, so the entry of an answered call is in place when hear
  // comes back.
  std::vector<Seen> seen;

  // Answers `reply` after looking at the staged file.
  void answer(Reply reply) {
    // The reply is copied into the handler, while the fixture is reached through this and must
    // outlive the requests.
    peer.on("/transcribe", [this, reply](const fakes::RecordedRequest& r) {
      Seen s;
      auto body = nlohmann::json::parse(r.body);
      s.path = body.at("wav_path").get<std::string>();
      s.bytes = testing::read_text(s.path);
      std::error_code ec;
      // Unlike status, symlink_status describes the link itself, which is how a staged path that
      // is really a link would be noticed.
      auto status = fs::symlink_status(s.path, ec);
      s.perms = status.permissions();
      s.regular = status.type() == fs::file_type::regular;
      // The file is read before the lock is taken, so parallel requests wait for each other only
      // while adding their entry.
      std::lock_guard lock(mutex);
      seen.push_back(s);
      return reply;
    });
  }
  std::expected<std::string, std::string> hear(vesk::Bytes clip) { return fakes::run_for(rt, transcribe(std::move(clip))); }
};

// The limit lies between 1023 and 1024 bytes. The shorter clip is turned away before anything is
// written or sent, and the longer one reaches the peer whole.
TEST_F(AsrPeer, ShortClipIsRefusedWithoutFileOrRequest) {
  answer(Reply::json(200, R"({"text":"x"})"));
  EXPECT_EQ(hear(clip_of(1023)), std::unexpected(std::string("That was too short to make out.")));
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_TRUE(files_in(tmp.path()).empty());
  EXPECT_EQ(hear(clip_of(1024)), "x");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, std::string(1024, 'a'));
}

// The name starts with the prefix and the process id, but the test leaves the rest open. The file
// sits directly in TMPDIR and is removed by the time the call returns.
TEST_F(AsrPeer, StagedFileIsPrivateUnguessableAndGone) {
  answer(Reply::json(200, R"({"text":"ok"})"));
  ASSERT_EQ(hear(clip_of(2048, 'b')), "ok");
  ASSERT_EQ(seen.size(), 1u);
  const fs::path staged = seen[0].path;
  EXPECT_EQ(staged.parent_path(), tmp.path());
  EXPECT_TRUE(staged.filename().string().starts_with("vesk-asr-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(staged.extension(), ".wav");
  EXPECT_TRUE(seen[0].regular);
  // The mask keeps the nine permission bits; what remains must be read and write for the owner
  // alone, 0600.
  EXPECT_EQ(seen[0].perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(seen[0].bytes, std::string(2048, 'b'));
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST_F(AsrPeer, LinkAtTheOldPredictableNameIsNeverFollowed) {
  // Links planted at every name the counter would give, pointing at a file of the owner's.
  TempDir elsewhere;
  const fs::path victim = elsewhere / "precious";
  testing::write_text(victim, "keep me");
  for (int n = 0; n < 8; ++n) {
    fs::create_symlink(victim, tmp / ("vesk-asr-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".wav"));
  }
  answer(Reply::json(200, R"({"text":"ok"})"));
  // The planted links cover the numbers 0 to 7. Writing through one of them would overwrite the
  // victim's text, and the peer would not see a regular file.
  ASSERT_EQ(hear(clip_of(1500)), "ok");
  EXPECT_EQ(testing::read_text(victim), "keep me");
  EXPECT_TRUE(seen.at(0).regular);
  const auto left = files_in(tmp.path());
  EXPECT_EQ(left.size(), 8u) << ::testing::PrintToString(left);  // only the planted links
}

TEST_F(AsrPeer, SendsThePromptByteForByte) {
  answer(Reply::json(200, R"({"text":"ok"})"));
  ASSERT_TRUE(hear(clip_of(1024)));
  const auto sent = peer.requests_to("/transcribe").at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  const std::string prompt =
      "This is a conversation with a Vesk — a sovereign AI agent that lives on Bitcoin Cash. Names and terms used "
      "often: Vesk, Vesks, owner, sovereign agent, Bitcoin Cash, BCH, BCHN, Bitcoin Cash Node, bchn-morly, Fulcrum, "
      "Electrum, satoshi, satoshis, sats, OP_RETURN, CashAddr, address, UTXO, scripthash, txid, transaction, "
      "mempool, mainnet, testnet, block, confirmations, wallet, seed phrase, private key, signature, sign, verify, "
      "covenant, CashTokens, CashScript, CashVM, opcode, Script, P2PKH, P2SH, Layla upgrade, Quantumroot, BigInt, "
      "dust, keystore, vault, oracle, anchored, on-chain, blockchain, soulbound, skill badge, Stacker, Signer, "
      "Scribe, tier, level, checkpoint, genesis, ceremony, mint, node, sidecar, daemon, VoxCPM, Whisper.";
  EXPECT_EQ(vocabulary_prompt(), prompt);
  // The expected body is built from the path the peer saw, as the file name differs from run to
  // run. Both sides are compared as text, with initial_prompt ahead of wav_path.
  EXPECT_EQ(sent.body, nlohmann::json({{"initial_prompt", prompt}, {"wav_path", seen.at(0).path}}).dump());
  EXPECT_TRUE(sent.body.starts_with("{\"initial_prompt\":"));
}

// A null text, a missing one or a reply that is not an object gives an empty transcript, not an
// error. A bad status and a dropped connection each have their own message.
TEST_F(AsrPeer, ReplyReadings) {
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {Reply::json(200, R"({"text":"  hello  "})"), "hello"},
      {Reply::json(200, R"({"text":null})"), ""},
      {Reply::json(200, R"({})"), ""},
      {Reply::json(200, R"(["text"])"), ""},
      {Reply::json(500, R"({"text":"no"})"), std::unexpected(std::string("My ASR engine errored (500 Internal Server Error)."))},
      {Reply::close(), std::unexpected(std::string("My ASR engine didn't answer — is the sidecar running?"))},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    EXPECT_EQ(hear(clip_of(1024)), c.want) << c.reply.body;
  }
  // Kept out of the table because the parser's own wording sits in the middle of the message, so
  // only its start and end are compared.
  answer(Reply::json(200, "not json"));
  auto garbled = hear(clip_of(1024));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("The transcript came back garbled — parse error")) << garbled.error();
  EXPECT_TRUE(garbled.error().ends_with(".")) << garbled.error();
  // One look at the folder covers all the calls above: no outcome, failed or not, left its clip
  // behind.
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST_F(AsrPeer, TwoAtOnceStageUnderDifferentNames) {
  Reply slow = Reply::json(200, R"({"text":"both"})");
  // Holding back the response head for 200 ms keeps the first request open while the second
  // arrives, so both staged files exist at the same time.
  slow.head_delay = 200ms;
  answer(slow);
  auto both = fakes::run_for(rt, [&]() -> boost::asio::awaitable<std::vector<std::expected<std::string, std::string>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator runs both calls concurrently and completes when both have, giving their results
    // in the order written.
    auto [x, y] = co_await (transcribe(clip_of(1024, 'x')) && transcribe(clip_of(1024, 'y')));
    co_return std::vector<std::expected<std::string, std::string>>{x, y};
  }());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], "both");
  EXPECT_EQ(both[1], "both");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].path, seen[1].path);
  EXPECT_NE(seen[0].bytes, seen[1].bytes);
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

// The peer never answers, so the 300 ms timeout ends the call. The clip must be removed on this
// path too, although no reply was ever read.
TEST_F(AsrPeer, CancelledWhileThePeerHoldsLeavesNoFile) {
  answer(Reply::hang());
  const auto started = std::chrono::steady_clock::now();
  // The call may end with the stopped exchange's failure, which the gone caller never reads.
  auto out = fakes::run_for(rt, runtime::with_timeout(transcribe(clip_of(4096)), 300ms));
  if (out) {
    EXPECT_EQ(*out, std::unexpected(std::string(kNoAnswer)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Shows that the clip had been staged and sent before the timeout, so the empty folder below is
  // the result of a removal.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

// The folder named by TMPDIR does not exist, so the clip cannot be written. The call fails there
// and sends nothing.
TEST_F(AsrPeer, UnwritableTemporaryFolderFailsStaging) {
  ScopedEnv gone("TMPDIR", (tmp / "missing").string());
  answer(Reply::json(200, R"({"text":"x"})"));
  auto out = hear(clip_of(1024));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("I couldn't stage the audio to hear it — ")) << out.error();
  EXPECT_EQ(peer.request_count(), 0u);
}

// Set but empty stays empty and gives no answer; unset falls back to the default. The clip is 1024
// bytes, long enough that the length check cannot be what refuses it.
TEST_F(AsrPeer, EndpointTakenAsSet) {
  ScopedEnv empty("VESKS_ASR", "");
  EXPECT_EQ(endpoint(), "");
  EXPECT_EQ(hear(clip_of(1024)), std::unexpected(std::string(kNoAnswer)));
  ScopedEnv unset("VESKS_ASR", std::nullopt);
  EXPECT_EQ(endpoint(), "127.0.0.1:7071");
}

}  // namespace
}  // namespace dozez::asr
