// The mirror loop on a manual clock, passes that overlap, and the process-wide mirror.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/manual_clock.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

namespace dozez::mirror::test {
namespace {

using namespace std::chrono_literals;

using dozez::testing::eventually;

class MirrorLoop : public MirrorFolders {
 protected:
  // Starts the loop over `mirror`, which the fixture keeps until the loop has ended.
  MirrorState& start(store::Transfer transfer) {
    mirror_.emplace(data(), std::move(transfer));
    boost::asio::co_spawn(rt_->executor(), loop_task(*mirror_, *clock_), [](std::exception_ptr) {});
    return *mirror_;
  }

  void TearDown() override {
    clock_.reset();  // ends the loop's sleep, on the runtime
    rt_.reset();
  }

  std::optional<MirrorState> mirror_;
  std::optional<fakes::ManualClock> clock_{std::in_place};
  std::optional<runtime::Runtime> rt_{std::in_place, 2u};
};

TEST_F(MirrorLoop, PassesAtStartThenThirtySecondsAfterTheEndOfEachPass) {
  write_file(data() / "first", "1");
  store_dir(target().string());
  // Each copy takes ten seconds of the clock, so a pass ends later than it starts.
  MirrorState& mirror = start([this](int from, int to) {
    clock_->advance(10s);
    return store::copy_bytes(from, to);
  });

  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(mirror.status().total_copied, 2u);  // first and daemon.json, 20 s of copying

  write_file(data() / "second", "2");
  clock_->advance(29s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(mirror.status().total_copied, 2u) << "30 s from the end of the pass have not passed";

  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return mirror.status().total_copied == 3u && clock_->sleepers() == 1; }));
  EXPECT_TRUE(fs::exists(target() / "data/second"));
}

TEST_F(MirrorLoop, ARoutePassWaitsForTheLoopPassAndBothLeaveWholeCopies) {
  const std::string content(1 << 20, 'z');
  write_file(data() / "big", content);
  store_dir(target().string());

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int inside = 0, most_inside = 0, entered = 0;
  MirrorState& mirror = start([&](int from, int to) {
    {
      std::unique_lock lock(m);
      ++entered;
      most_inside = std::max(most_inside, ++inside);
      cv.notify_all();
      // The first copy holds until the test lets it go.
      cv.wait(lock, [&] { return release || entered > 1; });
    }
    // Slow, in small pieces, so two copies at once would mix.
    char buffer[4096];
    for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) {
      (void)::write(to, buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(m);
    --inside;
    return std::error_code();
  });

  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, dozez::testing::kGenerousWait, [&] { return entered == 1; }));
  }
  // The route's pass, as the route runs it: on another thread, at once.
  write_text(data() / "big", std::string(1 << 20, 'y'));
  std::thread route([&] { mirror.sync_once(); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(entered, 1) << "the route's pass must wait for the running one";
    release = true;
  }
  cv.notify_all();
  route.join();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));

  EXPECT_EQ(most_inside, 1);
  const std::string copy = read_text(target() / "data/big");
  EXPECT_TRUE(copy == content || copy == std::string(1 << 20, 'y'));
  EXPECT_EQ(read_text(target() / "data/big"), read_text(data() / "big"));
}

TEST(ProcessWideMirror, IsFatalBeforeInitAndOnlyTheFirstInitStartsALoop) {
  try {
    mirror::status();
    ADD_FAILURE() << "status before init";
  } catch (const runtime::FatalError& e) {
    EXPECT_STREQ(e.what(), "mirror::init must run at boot");
  }

  TempDir root;
  const fs::path data = root / "data";
  fs::create_directories(data);
  write_file(data / "f", "x");
  write_text(data / "daemon.json", R"({"mirrorDir": ")" + (root / "m").string() + R"("})");
  runtime::Runtime rt(2);
  EXPECT_TRUE(mirror::init(rt.executor(), data));
  EXPECT_FALSE(mirror::init(rt.executor(), root / "other"));
  EXPECT_EQ(mirror::state().data_dir(), data);
  // The loop's first pass runs at start-up.
  EXPECT_TRUE(eventually([] { return mirror::status().total_copied == 2u; }));
  EXPECT_EQ(read_text(root / "m/data/f"), "x");
}

}  // namespace
}  // namespace dozez::mirror::test
