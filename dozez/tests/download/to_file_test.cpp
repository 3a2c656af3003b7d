#include "download/to_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "fakes/manual_clock.hpp"
#include "fakes/release_server.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "support/generous_wait.hpp"
#include "support/temp_dir.hpp"

namespace dozez::download {
namespace {

namespace fs = std::filesystem;
using dozez::testing::read_text;
using dozez::testing::write_text;
using fakes::Millis;
using fakes::Reply;
using ::testing::EndsWith;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The self-update's words, to show that the texts follow the caller.
const Wording kUpdate{"update", "the download stalled — press update to retry", "press update to retry",
                      "the download is larger than the release — press update to retry"};

class ToFileTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  dozez::testing::TempDir temp;
  const std::string file = std::string(70'000, 'z') + "end";
  fakes::ReleaseServer server{"/update.zip", file};
  std::shared_ptr<fakes::ManualClock> clock = std::make_shared<fakes::ManualClock>();
  std::atomic<std::uint64_t> received{0};
  fs::path path = temp / "update.zip";

  FileDownload request(std::uint64_t offset = 0) {
    FileDownload d;
    d.url = server.url();
    d.path = path;
    d.offset = offset;
    d.received = &received;
    d.clock = clock;
    d.most_bytes = file.size();
    return d;
  }

  // The outcome in the caller's words: "" for success.
  std::string fetch(std::uint64_t offset = 0) { return fetch(request(offset)); }
  std::string fetch(FileDownload d) {
    const auto done = fakes::run_for(rt, to_file(std::move(d)));
    return done ? std::string() : describe(done.error(), kUpdate);
  }

  // Fetches on another thread while the test moves the clock once `got` bytes are in and the
  // download waits on the clock.
  std::string fetch_moving_the_clock(std::uint64_t got = 0) {
    auto outcome = std::async(std::launch::async, [this] { return fetch(); });
    const auto until = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
    while (received.load() < got && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(59s);
    EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout) << "not before the limit";
    clock->advance(1s);
    return outcome.get();
  }
};

TEST_F(ToFileTest, WritesTheWholeFileOverWhatWasThereAndCountsIt) {
  write_text(path, std::string(100'000, 'o'));
  received = 5;
  EXPECT_EQ(fetch(), "");
  EXPECT_EQ(read_text(path), file);
  EXPECT_EQ(received.load(), file.size());
  EXPECT_FALSE(server.requests().back().header("Range"));
}

TEST_F(ToFileTest, EachFailureIsWordedByTheCaller) {
  server.answer_with(Reply::text(404, "gone"));
  EXPECT_EQ(fetch(), "update answered 404 Not Found");
  EXPECT_FALSE(fs::exists(path)) << "nothing is written for a refusal";

  server.answer_with(Reply::streamed({{Millis{0}, "PK"}}, Reply::End::drop, "application/zip"));
  const std::string broke = fetch();
  EXPECT_THAT(broke, StartsWith("download broke: "));
  EXPECT_THAT(broke, EndsWith(" — press update to retry"));

  server.answer_with(std::nullopt);
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(fetch(), "cannot write the update: Is a directory");
  fs::remove(path);

  server.http().stop();
  EXPECT_THAT(fetch(), StartsWith("cannot reach the update: "));
}

TEST_F(ToFileTest, ALinkAtThePathIsRefusedAndItsTargetLeftAlone) {
  const fs::path target = temp / "elsewhere.txt";
  write_text(target, "precious");
  fs::create_symlink(target, path);
  for (const std::uint64_t offset : {0u, 3u}) {  // a fresh download, and a resumed one answered 206
    SCOPED_TRACE(offset);
    EXPECT_EQ(fetch(offset), "cannot write the update: Too many levels of symbolic links");
    EXPECT_TRUE(read_text(target) == "precious") << "the link's target is left alone";
    EXPECT_TRUE(fs::is_symlink(path));
  }
}

TEST_F(ToFileTest, MoreThanTheReleaseHoldsIsStoppedAndRemoved) {
  struct Case {
    const char* what;
    std::optional<Reply> reply;  // none: the file as served, with its length
    std::uint64_t most;
    std::uint64_t offset;
    bool ranges = false;
  };
  const std::string chunk(16'384, 'x');
  // A partial answer sent chunked, without a length to refuse it by.
  Reply unannounced_rest = Reply::streamed({{Millis{0}, chunk}, {Millis{0}, chunk}}, Reply::End::finish,
                                           "application/zip");
  unannounced_rest.status = 206;
  const Case cases[] = {
      {"a length past the size, refused before a byte is written", std::nullopt, file.size() - 1, 0},
      {"a body that keeps coming without a length",
       Reply::streamed({{Millis{0}, chunk}, {Millis{0}, chunk}, {Millis{0}, chunk}, {Millis{0}, chunk},
                        {Millis{0}, chunk}},
                       Reply::End::finish, "application/zip"),
       70'000, 0},
      {"a resumed part whose rest would pass the size", std::nullopt, file.size() - 1, 1000, true},
      {"a resumed part whose unannounced rest fits the size but not what is left of it", unannounced_rest,
       40'000, 10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.answer_with(c.reply);
    write_text(path, std::string(c.offset > 0 ? c.offset : 10, 'p'));
    server.honour_ranges(c.ranges);
    FileDownload d = request(c.offset);
    d.most_bytes = c.most;
    received = 0;  // the count starts from the part on disk whatever the caller left here
    EXPECT_EQ(fetch(std::move(d)), "the download is larger than the release — press update to retry");
    EXPECT_FALSE(fs::exists(path)) << "nothing of it is kept to resume from";
  }
  // Exactly the size is no fault.
  server.answer_with(std::nullopt);
  EXPECT_EQ(fetch(), "");
  EXPECT_EQ(read_text(path), file);
}

TEST_F(ToFileTest, RedirectsAreFollowedToHttpsOnly) {
  fakes::ReleaseServer elsewhere{"/update.zip", file};
  Reply moved = Reply::text(302, "");
  moved.headers.emplace_back("Location", elsewhere.url());
  server.answer_with(moved);
  const std::string outcome = fetch();
  EXPECT_THAT(outcome, StartsWith("cannot reach the update: "));
  EXPECT_TRUE(elsewhere.requests().empty()) << "a plain-http redirect is never followed";
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ToFileTest, SilenceIsLimitedBeforeTheHeadAndBetweenPieces) {
  server.answer_with(Reply::hang());
  EXPECT_EQ(fetch_moving_the_clock(), "cannot reach the update: no answer within 60s");

  server.answer_with(std::nullopt);
  server.stall_after(1000);
  EXPECT_EQ(fetch_moving_the_clock(1000), "the download stalled — press update to retry");
  EXPECT_EQ(read_text(path), file.substr(0, 1000)) << "what came stays on disk";
  EXPECT_EQ(received.load(), 1000u);
}

}  // namespace
}  // namespace dozez::download
