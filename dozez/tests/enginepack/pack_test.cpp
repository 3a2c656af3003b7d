/*
 * Drives the voice engine installer against a fake release server, a manual clock and a temporary
 * directory. An install call returns once it is accepted and the download goes on in a task of the
 * runtime, so the tests follow it through the process-wide STATE and GOT_BYTES. A run counts as
 * over when the record turns to error or the tts lane is started. The fixture builds the context
 * anew from its own fields, so a test sets the digest, limits or server reply first and installs
 * afterwards. Progress readings combine the record with what the lanes answer, which is why the
 * two can differ.
 */
#include "enginepack/pack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <vesk/crypto.hpp>

#include "fakes/manual_clock.hpp"
#include "fakes/release_server.hpp"
#include "fakes/run_for.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/warm_up.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_fixture.hpp"

namespace dozez::enginepack {
namespace {

namespace fs = std::filesystem;
using dozez::testing::make_zip;
using dozez::testing::read_text;
using dozez::testing::tree;
using dozez::testing::write_text;
using fakes::Reply;
using sidecar::SidecarLane;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using dozez::testing::eventually;

// Copies the record while the lock is held, so a test never reads a state and message that the
// install task is changing.
PackRecord record() { return *STATE.lock(); }

// Bytes that do not compress, so the archive is about as large as they are.
std::string noise(std::size_t size) {
  // A xorshift generator with a fixed start value: every call with the same size gives the same
  // bytes, which lets expect_installed compare model.bin with a second call. The start value must
  // not be zero, because zero shifted and xored stays zero.
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

struct Printed {
  std::string out;
  std::string err;
};

// Fields are initialised in the order they are declared: the server and the digest both need
// pack_bytes, and the paths need temp, so these must stay above their users.
class EnginePackTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  dozez::testing::TempDir temp;
  fs::path app = temp / "app";
  // The installer works in the parent of the data directory, so the part file and the sidecars
  // folder are expected beside data and not inside it.
  fs::path data = app / "data";
  fs::path part = app / "voice-engines.zip.part";
  fs::path sidecars = app / "sidecars";
  // Four entries, the bare "tts/" folder included. The 20,000 bytes of noise keep the archive well
  // above the 500 to 1500 byte cuts that the resume and stall tests make.
  const std::string pack_bytes = make_zip({{"tts/", ""},
                                           {"tts/vesks-tts-sidecar/vesks-tts-sidecar", "#!/bin/sh\n", 0100755},
                                           {"asr/vesks-asr-sidecar/vesks-asr-sidecar", "#!/bin/sh\n", 0100755},
                                           {"asr/vesks-asr-sidecar/model.bin", noise(20'000)}});
  fakes::ReleaseServer server{"/releases/v2/voice-engines.zip", pack_bytes};
  std::shared_ptr<fakes::ManualClock> clock = std::make_shared<fakes::ManualClock>();
  std::string sha256 = vesk::crypto::sha256(vesk::as_bytes(pack_bytes)).hex();

  download::UnpackLimits unpack = kUnpackLimits;
  std::atomic<int> prefetches{0};
  std::atomic<int> tts_starts{0};
  std::atomic<bool> tts_managed{false};

  // STATE and GOT_BYTES outlive a test, so each one starts by clearing them. The lane runner
  // refuses every start, so no engine process is run, but it counts the tts starts, which is the
  // sign that an install got to its end.
  void SetUp() override {
    fs::create_directories(data);
    set_state(EnginePackState::none);
    GOT_BYTES = 0;
    sidecar::install_lane_runner([this](SidecarLane lane) -> boost::asio::awaitable<sidecar::RunAnswer> {
      if (lane == SidecarLane::tts) ++tts_starts;
      co_return sidecar::RunAnswer::refused("the tts engine isn't running and isn't managed");
    });
  }

  // The runner captures this fixture, so it has to be taken out before the fixture is destroyed.
  void TearDown() override { sidecar::install_lane_runner(nullptr); }

  // The digest and the limits are those in force at the time of the call, while tts_managed is
  // read whenever the lanes are asked and may change during an install.
  Context context() {
    Context ctx;
    ctx.data_dir = data;
    ctx.pack = Pack{server.url(), pack_bytes.size(), sha256};
    ctx.unpack = unpack;
    ctx.clock = clock;
    ctx.lanes.spawn_ears_prefetch = [this] { ++prefetches; };
    ctx.lanes.tts_managed = [this]() -> boost::asio::awaitable<bool> { co_return tts_managed.load(); };
    return ctx;
  }

  // Installs and waits until the task has failed or started the tts lane; `during` runs while it
  // goes (with the console captured).
  Printed install_and_wait(const std::function<void()>& during = {}) {
    // Taken before the start, so that a second install in one test waits for its own tts start:
    // with one already counted, it is over at two. A retry begins with the old error on record, so
    // the wait also needs install to have replaced that state before it returns.
    const int starts = tts_starts.load();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(start_install());
    if (during) during();
    EXPECT_TRUE(eventually([&] { return record().state == EnginePackState::error || tts_starts.load() > starts; }))
        << state_name(record().state);
    Printed printed;
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    return printed;
  }

  // Moves the clock past the silence limit once `got` bytes are on disk and the task waits.
  void stall_once(std::uint64_t got) {
    // The order matters: the bytes must be counted and the task asleep on the clock before time
    // moves, or the 60 seconds would pass before the wait they are meant to end. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(eventually([&] { return GOT_BYTES.load() == got; })) << GOT_BYTES.load();
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(60s);
  }

  EnginePackProgress read_progress() { return fakes::run_for(rt, progress(context())); }
  std::expected<void, std::string> start_install() { return start_install(context()); }
  // Blocks only until install has answered. A value means the request was accepted, not that
  // anything is installed; failures of the download show up later in the record.
  std::expected<void, std::string> start_install(Context ctx) {
    return fakes::run_for(rt, install(rt.executor(), std::move(ctx)));
  }

  // The wait ends at the tts start, so everything checked here (the state, the console line, the
  // removed part, the full count) has to be done before the installer starts that lane.
  void expect_installed(const Printed& printed) {
    EXPECT_EQ(record().state, EnginePackState::installed);
    EXPECT_EQ(printed.out, "dozez: voice engines installed — lanes will discover them on demand\n");
    EXPECT_EQ(printed.err, "");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(read_text(sidecars / "asr" / "vesks-asr-sidecar" / "model.bin"), noise(20'000));
    EXPECT_EQ(GOT_BYTES.load(), pack_bytes.size());
  }

  void expect_failed(const Printed& printed, const std::string& message) {
    // One copy, so the state and the message belong to the same moment. The same text must reach
    // both the record and the console.
    const PackRecord now = record();
    EXPECT_EQ(now.state, EnginePackState::error);
    EXPECT_EQ(now.message, message);
    EXPECT_EQ(printed.err, "dozez: engine pack install failed — " + message + "\n");
    EXPECT_EQ(printed.out, "");
  }
};

TEST_F(EnginePackTest, InstallsUnpacksAndHandsTheEnginesToTheLanes) {
  const Printed printed = install_and_wait();
  expect_installed(printed);
  EXPECT_THAT(tree(sidecars), ElementsAre("asr", "asr/vesks-asr-sidecar", "asr/vesks-asr-sidecar/model.bin",
                                          "asr/vesks-asr-sidecar/vesks-asr-sidecar", "tts", "tts/vesks-tts-sidecar",
                                          "tts/vesks-tts-sidecar/vesks-tts-sidecar"));
  EXPECT_TRUE(sidecar::has_download_consent(data, SidecarLane::tts));
  EXPECT_TRUE(sidecar::has_download_consent(data, SidecarLane::asr));
  for (const SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
    const auto found = sidecar::discover_lane(data, lane, sidecar::default_port(lane), 600);
    ASSERT_TRUE(found) << "the lanes find what was unpacked";
    EXPECT_EQ(fs::path(found->cmd.at(0)), sidecars / sidecar::lane_name(lane) / sidecar::engine_name(lane) /
                                              sidecar::engine_executable(lane));
  }
  // Exactly one of each: the ears prefetch has to be spawned before the tts start, as the wait
  // ends there.
  EXPECT_EQ(prefetches.load(), 1);
  EXPECT_EQ(tts_starts.load(), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("Range")) << "a first download asks for the whole archive";

  const EnginePackProgress reading = read_progress();
  EXPECT_EQ(json::write_compact(progress_json(reading)),
            R"({"state":"installed","gotBytes":)" + std::to_string(pack_bytes.size()) +
                R"(,"totalBytes":)" + std::to_string(pack_bytes.size()) + R"(,"error":null})");

  // Installed: an install is accepted and fetches nothing.
  EXPECT_TRUE(start_install());
  EXPECT_EQ(record().state, EnginePackState::installed);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(EnginePackTest, EnginesTheLanesKnowAreNeitherFetchedNorMarkedInError) {
  // Engines the tts lane found (as `make run` installs them): an install fetches nothing.
  tts_managed = true;
  EXPECT_TRUE(start_install());
  // The record stays at none because no install ran; progress reports installed from the lanes'
  // answer alone.
  EXPECT_EQ(record().state, EnginePackState::none);
  EXPECT_EQ(read_progress().state, EnginePackState::installed);
  EXPECT_THAT(server.requests(), IsEmpty());

  // A download that fails after the lanes came to know an engine leaves them installed: the
  // lanes know none when it starts, and one by the time it fails.
  server.answer_with(Reply::text(404, "no such release"));
  const int starts = tts_starts.load();
  Context ctx = context();
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The first ask compares 0 > 0 and answers false, so the download begins; the next compares 1 >
  // 0 and answers true, so the failure finds an engine known. The counter is shared because the
  // context, and the callback with it, is copied into the install.
  ctx.lanes.tts_managed = [asked]() -> boost::asio::awaitable<bool> { co_return (*asked)++ > 0; };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_install(ctx));
  // Waits for the message and not for the error state, since a known engine keeps the install from
  // being reported as an error.
  EXPECT_TRUE(eventually([&] { return record().message.has_value(); }));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dozez: engine pack install failed — download answered 404 Not Found\n");
  EXPECT_EQ(tts_starts.load(), starts);
  const EnginePackProgress reading = read_progress();
  EXPECT_EQ(reading.state, EnginePackState::installed);
  EXPECT_EQ(reading.error, "download answered 404 Not Found");

  // Once the lanes lose that engine the failure shows, and an install fetches again.
  tts_managed = false;
  // Only the lanes' answer changed between the two readings: the failure was kept all along and
  // hidden while an engine was known.
  EXPECT_EQ(read_progress().state, EnginePackState::error);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(start_install());
  EXPECT_TRUE(eventually([&] { return record().state == EnginePackState::error; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dozez: engine pack install failed — download answered 404 Not Found\n");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(EnginePackTest, ABodyPastThePacksSizeIsStoppedAndItsPartRemoved) {
  const std::string chunk(8192, 'x');
  // The first reply gives its excess away in the length it announces, the second only as the bytes
  // arrive: the exact pack, then 8192 more. Both ways have to be stopped.
  const std::vector<std::pair<const char*, Reply>> replies = {
      {"announced", Reply::text(200, pack_bytes + "and more", "application/zip")},
      {"streamed without a length",
       Reply::streamed({{fakes::Millis{0}, pack_bytes}, {fakes::Millis{0}, chunk}}, Reply::End::finish,
                       "application/zip")},
  };
  for (const auto& [what, reply] : replies) {
    SCOPED_TRACE(what);
    // An earlier part of 100 bytes shows that the clean-up also covers a part that was there
    // before this download.
    write_text(part, pack_bytes.substr(0, 100));
    server.honour_ranges(false);
    server.answer_with(reply);
    expect_failed(install_and_wait(),
                  "the download is larger than the voice engine pack — press download to retry");
    EXPECT_FALSE(fs::exists(part)) << "nothing of it is kept to resume from";
    EXPECT_EQ(GOT_BYTES.load(), 0u);
    EXPECT_FALSE(fs::exists(sidecars));
  }
}

TEST_F(EnginePackTest, ARedirectToPlainHttpIsNotFollowed) {
  // Serves the right archive at the same path, so following the redirect would end in a good
  // install; the failure can come only from not following it.
  fakes::ReleaseServer elsewhere{"/releases/v2/voice-engines.zip", pack_bytes};
  Reply moved = Reply::text(302, "");
  moved.headers.emplace_back("Location", elsewhere.url());
  server.answer_with(moved);
  install_and_wait();
  EXPECT_EQ(record().state, EnginePackState::error);
  EXPECT_EQ(record().message->rfind("cannot reach the download: ", 0), 0u) << *record().message;
  EXPECT_THAT(elsewhere.requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(sidecars));
}

TEST_F(EnginePackTest, AnArchivePastTheUnpackLimitsIsRefusedBeforeAnythingIsWritten) {
  // The byte limit stays far above the 20,000 or so bytes inside, so only the entry count can
  // refuse the archive: 4 against 3.
  unpack = download::UnpackLimits{1'000'000, 3};  // the pack holds four entries
  expect_failed(install_and_wait(), "bad archive: it holds 4 entries, more than the 3 allowed");
  EXPECT_FALSE(fs::exists(sidecars));
  EXPECT_EQ(tts_starts.load(), 0);
}

TEST(EnginePackLimits, StandWellAboveThePack) {
  // The limits are checked on an archive already downloaded, so a pack that outgrew them would be
  // fetched whole and then refused.
  EXPECT_GE(kUnpackLimits.total_bytes, 4 * PACK_BYTES);
  EXPECT_GE(kUnpackLimits.entries, 100'000u);
}

TEST_F(EnginePackTest, APartFileResumesWhereTheServerAllowsIt) {
  const struct {
    const char* name;
    bool honour;
    // With 1000 bytes on disk, a 206 continues to 1000 + 500 = 1500, while a 200 sends the archive
    // from its start, so the old bytes are dropped and the count is 500.
    std::uint64_t got_after_stall;  // the count after 500 more bytes came
  } cases[] = {{"206 appends", true, 1500}, {"200 starts again", false, 500}};
  // The stall must come before the end of the archive in both cases, at 1500 bytes at the latest.
  ASSERT_GT(pack_bytes.size(), 2000u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the engines of the round before, so the final check cannot pass on files left over
    // from it.
    fs::remove_all(sidecars);
    set_state(EnginePackState::none);  // as after a restart: an install runs
    write_text(part, pack_bytes.substr(0, 1000));
    server.http().clear_requests();
    server.honour_ranges(c.honour);
    server.stall_after(500);

    const Printed stalled = install_and_wait([&] { stall_once(c.got_after_stall); });
    expect_failed(stalled, "the download stalled (no data for 60s) — press download to resume");
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=1000-");
    // Compared with a prefix of the pack, which would show a gap, a repeated piece or old bytes
    // left ahead of a fresh start.
    EXPECT_EQ(read_text(part), pack_bytes.substr(0, c.got_after_stall)) << "the part is kept";
    EXPECT_EQ(GOT_BYTES.load(), c.got_after_stall);

    server.stall_after(std::nullopt);
    expect_installed(install_and_wait());
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(c.got_after_stall) + "-");
  }
}

TEST_F(EnginePackTest, APartOfThePacksSizeIsVerifiedWithoutARequestAndALargerOneIsFetchedAgain) {
  // Nothing is left to ask for, so the install goes straight to the digest. One byte more, as
  // below, cannot be the start of this pack, so that part is dropped and the request carries no
  // Range.
  write_text(part, pack_bytes);
  expect_installed(install_and_wait());
  EXPECT_THAT(server.requests(), IsEmpty());

  set_state(EnginePackState::none);  // as after a restart: an install runs
  write_text(part, pack_bytes + "x");
  expect_installed(install_and_wait());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("Range"));
}

TEST_F(EnginePackTest, AHeadThatNeverComesEndsTheDownloadAndTheNextInstallStartsAgain) {
  server.answer_with(Reply::hang());
  const Printed printed = install_and_wait([&] {
    // The request must have arrived before the clock moves, so that the time that runs out is the
    // wait for the answer's head.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(60s);
  });
  expect_failed(printed, "cannot reach the download: no answer within 60s");

  server.answer_with(std::nullopt);
  expect_installed(install_and_wait());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(EnginePackTest, ADigestMismatchDeletesThePartAndZeroesTheCount) {
  // Of the right length but not this archive's digest, so the whole download succeeds and only the
  // comparison fails.
  sha256 = std::string(64, '0');
  expect_failed(install_and_wait(),
                "the download didn't verify (corrupted in transit) — press download to retry");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(sidecars));
  EXPECT_EQ(GOT_BYTES.load(), 0u);
  // Consent and lane starts belong to a finished install; a pack that fails the digest must leave
  // neither behind.
  EXPECT_EQ(tts_starts.load(), 0);
  EXPECT_FALSE(sidecar::has_download_consent(data, SidecarLane::tts));

  const EnginePackProgress reading = read_progress();
  EXPECT_EQ(reading.state, EnginePackState::error);
  EXPECT_EQ(reading.error, "the download didn't verify (corrupted in transit) — press download to retry");

  // The digest is compared byte for byte: the right one in capitals is not it.
  sha256 = vesk::crypto::sha256(vesk::as_bytes(pack_bytes)).hex();
  for (char& c : sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expect_failed(install_and_wait(),
                "the download didn't verify (corrupted in transit) — press download to retry");
}

TEST_F(EnginePackTest, FailuresOfTheServerAndTheArchiveAreRecorded) {
  server.answer_with(Reply::text(404, "no such release"));
  expect_failed(install_and_wait(), "download answered 404 Not Found");
  EXPECT_FALSE(fs::exists(part));

  const std::string hostile = make_zip({{"../escape", "x"}});
  server.answer_with(Reply::text(200, hostile, "application/zip"));
  // The digest is made to match, so the archive passes verification and is turned down for its
  // entry name. It is shorter than the size in the context, so a short but complete body is judged
  // by its digest.
  sha256 = vesk::crypto::sha256(vesk::as_bytes(hostile)).hex();
  expect_failed(install_and_wait(), "bad archive: entry \"../escape\" has a \"..\" component");
  EXPECT_EQ(read_text(part), hostile) << "a rejected archive stays until the next install";
  EXPECT_FALSE(fs::exists(temp / "escape"));
  EXPECT_FALSE(fs::exists(sidecars));
}

TEST_F(EnginePackTest, AnInstallWhileOneRunsStartsNothing) {
  // Holds the first install in the downloading state at 700 bytes while the second is asked for.
  server.stall_after(700);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_install());
  ASSERT_TRUE(eventually([] { return GOT_BYTES.load() == 700; }));
  EXPECT_TRUE(start_install()) << "accepted";
  EXPECT_EQ(record().state, EnginePackState::downloading);
  EXPECT_EQ(server.requests().size(), 1u);
  // Ends the held download by its silence limit, so no task is still running when the fixture
  // goes. The request count afterwards shows that the second install was not queued either.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(60s);
  EXPECT_TRUE(eventually([] { return record().state == EnginePackState::error; }));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(EnginePackTest, WithoutAnAppDirectoryTheInstallIsRefusedAndNothingChanges) {
  set_state(EnginePackState::error, "earlier failure");
  Context ctx = context();
  // Neither path has a parent different from itself, so there is no folder beside the data to
  // install into. A plain "data" has an empty parent, which is accepted and gives a relative path.
  for (const char* root : {"/", ""}) {
    ctx.data_dir = root;
    EXPECT_EQ(part_path(ctx), std::nullopt);
    EXPECT_EQ(start_install(ctx), std::unexpected(std::string("no app directory to install into")));
  }
  EXPECT_EQ(record().state, EnginePackState::error);
  EXPECT_EQ(record().message, "earlier failure");
  EXPECT_EQ(server.requests().size(), 0u);

  ctx.data_dir = "data";
  EXPECT_EQ(part_path(ctx), fs::path("voice-engines.zip.part")) << "the default data directory's is the working folder";
}

TEST_F(EnginePackTest, AfterARestartAKnownInstallationReadsInstalledAndItsStalePartGoes) {
  write_text(part, "stale");
  GOT_BYTES = 0;
  EnginePackProgress reading = read_progress();
  EXPECT_EQ(reading.state, EnginePackState::none) << "no engine known yet";
  // The part stays while no engine is known, since an install could still resume from it. Reading
  // progress removes it once the lanes know an engine.
  EXPECT_TRUE(fs::exists(part));

  tts_managed = true;
  reading = read_progress();
  EXPECT_EQ(reading.state, EnginePackState::installed);
  // Installed does not imply a full count: GOT_BYTES tells what was counted since it was last
  // cleared, here nothing.
  EXPECT_EQ(reading.got_bytes, 0u);
  EXPECT_EQ(reading.total_bytes, pack_bytes.size());
  EXPECT_EQ(reading.error, std::nullopt);
  EXPECT_FALSE(fs::exists(part));

  // An engine known: a failed install does not put it in error, and its text stays readable.
  set_state(EnginePackState::error, "the download stalled (no data for 60s) — press download to resume");
  reading = read_progress();
  EXPECT_EQ(reading.state, EnginePackState::installed);
  EXPECT_EQ(reading.error, "the download stalled (no data for 60s) — press download to resume");
}

TEST(EnginePackConstants, DescribeThePublishedArchive) {
  const Pack pack;
  EXPECT_EQ(pack.bytes, 5'966'914'533u);
  EXPECT_TRUE(pack.url.starts_with("https://"));
  EXPECT_TRUE(pack.url.ends_with("/releases/v2/voice-engines.zip"));
  EXPECT_EQ(pack.sha256.size(), 64u);
  // Lower case matters because the digest is compared byte for byte; one capital letter here would
  // make every install fail after the full download.
  EXPECT_EQ(pack.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace dozez::enginepack
