// The past of an address read by the node range by range: every block from the Vesk's creation
// to the tip, one bounded range after another, and only the node's answer to a range, the heights
// it read, counts. Whatever stops a range (the node's shutdown, another client's abort, a lost
// answer, the daemon's own stop or death) costs that range and no more, and the past counts shown
// only once every range to the tip was answered.
#include "chain/watch_rescan.hpp"

namespace dozez::chain::watch_rescan_test {
namespace {

TEST_F(WatchRescan, ThePastIsReadRangeByRangeToTheTipAndCountedShownOnce) {
  node.forget_wallet();
  // The owed file as each range goes out.
  std::mutex mutex;
  std::vector<store::OwedScans> as_asked;
  node.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
    if (answered || !is_range(call)) return std::nullopt;
    std::lock_guard lock(mutex);
    as_asked.push_back(store::load_owed_scans(owed_file).value_or(store::OwedScans{}));
    return std::nullopt;
  });
  const auto backend = start(clock);
  Console console;
  list(*backend);
  EXPECT_TRUE(shown_on_the_nodes_word(*backend));
  node.around_calls(nullptr);

  EXPECT_EQ(node.rescan_ranges(), kRanges) << "from the Vesk's creation to the tip, each range growing";
  EXPECT_EQ(node.rescanned_blocks(), past()) << "every block read once";
  EXPECT_EQ(node.calls_of("importmulti"), 0u);
  EXPECT_EQ(node.calls_of("uptime"), 0u);
  // Each answered range kept at once, with the hash of its last block.
  ASSERT_EQ(as_asked.size(), 3u);
  for (std::size_t i = 0; i < as_asked.size(); ++i) {
    SCOPED_TRACE("as range " + std::to_string(i) + " went out");
    ASSERT_EQ(as_asked[i].size(), 1u);
    EXPECT_TRUE(as_asked[i].front().history);
    const std::uint32_t last = i == 0 ? 0 : kRanges[i - 1].second;
    const std::optional<store::PastRead> read =
        i == 0 ? std::nullopt : std::optional(store::PastRead{last, node.hash_at(last)});
    EXPECT_EQ(as_asked[i].front().read, read);
  }

  // Nothing owed once the listings find the wallet listing what the scan found, and no range
  // asked at the imports after, however long after.
  list(*backend);
  EXPECT_TRUE(owed().empty());
  rt.block_on(clock->sleep_until(clock->now() + 11min));
  list(*backend);
  EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
  EXPECT_EQ(node.rescan_ranges().size(), 3u);
  const std::string said = console.lines();
  EXPECT_EQ(count(said, "dozez: the node's watch wallet was shown the past of " + kAddress), 1u) << said;
  EXPECT_THAT(said, Not(HasSubstr("failed")));
}

// The node stopped (its shutdown, then a start that answers -28 for a while, its wallet unloaded),
// its rescan aborted by another client, or the range's answer lost, at every moment of every
// range: as the call arrives, after each block it reads, and once its answer is ready. The past
// counts shown only once every range to the tip was answered, and the stop costs at most the
// range under way.
enum class Stop { shutdown, abort, lost };

class EachStop : public WatchRescan, public ::testing::WithParamInterface<Stop> {};

TEST_P(EachStop, AtEveryMomentOfARangeItCostsThatRangeAndThePastCountsShownOnlyOnTheNodesWord) {
  const Stop stop = GetParam();
  // What the node's hooks, on the fake's thread, share with the test.
  struct Moments {
    std::mutex mutex;
    std::size_t seen = 0;            // moments so far
    std::size_t at = SIZE_MAX;       // the stop comes at this one
    std::size_t range = 0;           // the size of the range under way
    std::size_t stopped_range = 0;   // that of the range the stop came in
    int starting_left = 0;           // calls the node still answers -28
  };
  const auto watch_moments = [this](Moments& m, Stop stop) {
    // Whether the stop comes at this moment; under m.mutex.
    const auto now = [&m] {
      if (m.seen++ != m.at) return false;
      m.stopped_range = m.range;
      return true;
    };
    const auto shut_down = [&m, this] {
      node.restart();
      node.starting(true);
      m.starting_left = 2;
    };
    node.around_calls([&m, stop, now, shut_down, this](const fakes::NodeCall& call,
                                                       bool answered) -> std::optional<fakes::NodeAnswer> {
      std::lock_guard lock(m.mutex);
      if (!answered && m.starting_left > 0 && --m.starting_left == 0) node.starting(false);
      if (!is_range(call)) return std::nullopt;
      if (!answered) m.range = call.params.at(1).get<std::size_t>() - call.params.at(0).get<std::size_t>() + 1;
      if (!now()) return std::nullopt;
      if (stop == Stop::abort) {
        (void)node.abort_rescan();
        return std::nullopt;
      }
      if (stop == Stop::shutdown) shut_down();
      // Cut on its way, or once the node has read the range.
      return fakes::NodeAnswer::dropped();
    });
    node.during_rescans([&m, stop, now, shut_down, this](std::uint32_t) {
      std::lock_guard lock(m.mutex);
      if (!now()) return;
      switch (stop) {
        case Stop::shutdown: shut_down(); break;
        case Stop::abort: (void)node.abort_rescan(); break;
        case Stop::lost: node.lose_rescan_answer(); break;
      }
    });
  };

  Console console;
  // The moments of a past read with nothing in the way.
  Moments whole;
  watch_moments(whole, Stop::lost);
  afresh();
  {
    const auto backend = start(clock);
    list(*backend);
    ASSERT_TRUE(shown_on_the_nodes_word(*backend));
  }
  ASSERT_EQ(whole.seen, past() + 2 * kRanges.size()) << "each block, each range's arrival and answer";

  std::size_t worst = 0;  // the most blocks read beyond the past
  {
    for (std::size_t at = 0; at < whole.seen; ++at) {
      SCOPED_TRACE("at moment " + std::to_string(at));
      afresh();
      node.starting(false);
      Moments moments;
      moments.at = at;
      watch_moments(moments, stop);
      const std::size_t blocks = node.rescanned_blocks();
      const auto backend = start(clock);
      // Imported again and again as the Vesk's listings would (failing while the node starts),
      // until the node has shown the past.
      EXPECT_TRUE(testing::eventually([&] {
        (void)rt.block_on(list_coins_checked(*backend, kAddress));
        return testing::eventually([&] { return watch_history(*backend, kAddress) == WatchHistory::Shown; }, 20ms);
      }));
      EXPECT_TRUE(shown_on_the_nodes_word(*backend)) << "counted shown without the node's word";
      const std::size_t read = node.rescanned_blocks() - blocks;
      std::lock_guard lock(moments.mutex);
      EXPECT_LE(read, past() + moments.stopped_range) << "more than the range under way read again";
      worst = std::max(worst, read - std::min(read, past()));
      rt.block_on(end_watch(*backend));
      if (::testing::Test::HasFailure()) return;
    }
  }
  node.around_calls(nullptr);
  node.during_rescans(nullptr);
  (void)console.lines();
  std::cout << "[ figures  ] a past of " << past() << " blocks in ranges of at most 64: at most " << worst
            << " blocks read again for one stop, over " << whole.seen << " stops\n";
}

INSTANTIATE_TEST_SUITE_P(TheNodeStopsARange, EachStop, ::testing::Values(Stop::shutdown, Stop::abort, Stop::lost),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::shutdown: return std::string("ShutDown");
                             case Stop::abort: return std::string("AbortedByAnotherClient");
                             case Stop::lost: return std::string("AnswerLost");
                           }
                           return std::string();
                         });

// The daemon killed at each step of the reading of a past: as each call leaves it (cut on its
// way) or once the node has taken it and its answer is ready (lost with the daemon), so before
// and after each write of the owed file. The next start, from the owed file as the kill left it,
// with the node left alone or restarted meanwhile, counts the past shown only on the node's word,
// reading again at most the range under way.
class EachDeath : public WatchRescan, public ::testing::WithParamInterface<bool> {};

TEST_P(EachDeath, WhereverTheDaemonDiesTheNextStartReadsOnFromWhereTheNodeSaidItHadRead) {
  const bool restarted = GetParam();
  struct Steps {
    std::mutex mutex;
    std::size_t taken = 0;        // arrivals and answers so far
    std::size_t kill = SIZE_MAX;  // the daemon dies at this one
    bool killed = false;
    std::optional<std::string> owed;  // the owed file's text when it died; none: no file
    int starting_left = 0;
  };
  const auto around = [this](Steps& steps) {
    node.around_calls([&steps, this](const fakes::NodeCall&, bool answered) -> std::optional<fakes::NodeAnswer> {
      std::lock_guard lock(steps.mutex);
      // A dead daemon's calls never reach the node.
      if (steps.killed) return answered ? std::nullopt : std::optional(fakes::NodeAnswer::dropped());
      if (!answered && steps.starting_left > 0 && --steps.starting_left == 0) node.starting(false);
      if (steps.taken++ != steps.kill) return std::nullopt;
      steps.killed = true;
      if (const auto text = store::read_file(owed_file, store::kOwedScansLimit)) steps.owed = *text;
      return fakes::NodeAnswer::dropped();
    });
  };
  const auto import = [&](ChainBackend& backend) {
    std::vector<ToWatch> own{{kAddress, ""}};
    (void)rt.block_on(watch_addresses(backend, std::move(own)));
  };
  const auto first_life = [&](Steps& steps) {
    afresh();
    node.starting(false);
    around(steps);
    const auto first = start(clock);
    import(*first);
    EXPECT_TRUE(testing::eventually([&] {
      std::lock_guard lock(steps.mutex);
      return steps.killed || !watch_of(*first).history_running.load();
    }));
    rt.block_on(end_watch(*first));
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*first).history_running.load(); }));
  };

  Console console;
  Steps whole;
  first_life(whole);
  ASSERT_FALSE(whole.owed);
  std::size_t worst = 0;
  for (std::size_t kill = 0; kill < whole.taken; ++kill) {
    {
      SCOPED_TRACE("the daemon dies at step " + std::to_string(kill) + " of " + std::to_string(whole.taken));
      const std::size_t blocks = node.rescanned_blocks();
      Steps steps;
      steps.kill = kill;
      first_life(steps);
      if (steps.owed) {
        testing::write_text(owed_file, *steps.owed);
      } else {
        std::filesystem::remove(owed_file);
      }
      Steps next;
      around(next);
      if (restarted) {
        std::lock_guard lock(next.mutex);
        node.restart();
        node.starting(true);
        next.starting_left = 3;
      }
      const auto second = start(clock);
      EXPECT_TRUE(testing::eventually([&] {
        import(*second);
        return testing::eventually([&] { return watch_history(*second, kAddress) == WatchHistory::Shown; }, 20ms);
      }));
      EXPECT_TRUE(shown_on_the_nodes_word(*second)) << "counted shown without the node's word";
      const std::size_t read = node.rescanned_blocks() - blocks;
      EXPECT_LE(read, past() + 64) << "more than the range under way read again";
      worst = std::max(worst, read - std::min(read, past()));
      rt.block_on(end_watch(*second));
      node.around_calls(nullptr);
      if (::testing::Test::HasFailure()) return;
    }
  }
  (void)console.lines();
  std::cout << "[ figures  ] a past of " << past() << " blocks: at most " << worst
            << " blocks read again for one death of the daemon, over " << whole.taken << " deaths\n";
}

INSTANTIATE_TEST_SUITE_P(TheDaemonDies, EachDeath, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "TheNodeRestartedMeanwhile" : "TheNodeLeftAlone");
});

// The node's shutdown cuts a rescan short: the call that asked for it may still answer, as
// "importmulti" answers success, but the wallet lacks the blocks the rescan never reached. The
// past is read again, and counts shown only once the node has read it all.
TEST_F(WatchRescan, ARescanTheNodesShutdownCutShortIsNoWordThatThePastWasRead) {
  afresh();
  std::mutex mutex;
  bool cut = false;
  node.during_rescans([&](std::uint32_t height) {
    std::lock_guard lock(mutex);
    if (height != 12 || std::exchange(cut, true)) return;
    node.restart();
  });
  const auto backend = start(clock);
  Console console;
  list(*backend);
  EXPECT_TRUE(shown_on_the_nodes_word(*backend)) << "counted shown on the answer of a rescan cut short";
  node.during_rescans(nullptr);
}

// The daemon's call for a range loses its answer while the node reads on; another client then
// aborts that rescan (an owner whose node is busy for hours). The node seen busy and then free
// says nothing of what it read: the range is asked again, and the past counts shown only once the
// node has read it.
TEST_F(WatchRescan, ALostRangeAnotherClientAbortedIsAskedAgain) {
  afresh();
  node.hold_rescans(true);
  node.rescan_answers_lost(1);
  const auto backend = start(clock);
  Console console;
  list(*backend);
  // The daemon finds the node busy with the rescan whose answer it lost.
  ASSERT_TRUE(testing::eventually([&] { return node.refused_while_rescanning() > 0; }));
  const auto& config = std::get<LocalNode>(backend->form()).config;
  const auto aborted =
      rt.block_on(rpc_call_async(config, std::string(kWatchWallet), "abortrescan", nlohmann::json::array()));
  ASSERT_TRUE(aborted) << aborted.error();
  EXPECT_EQ(*aborted, nlohmann::json(true));
  node.hold_rescans(false);
  EXPECT_TRUE(shown_on_the_nodes_word(*backend)) << "counted shown though the node never read the past";
}

// A watch ended (the daemon's exit, a burial) while its reader readies the next range: no range
// is asked of the node after the end, which would hold its wallet busy for a Vesk that is gone.
TEST_F(WatchRescan, AWatchEndedBetweenRangesAsksTheNodeForNoMore) {
  afresh();
  const std::uint32_t second_last = kRanges[1].second;
  std::promise<void> at_step;
  std::promise<void> ended;
  auto ended_now = ended.get_future().share();
  bool reached = false;
  node.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
    // The hash of the second range's last block, asked just before that range.
    if (answered || call.method != "getblockhash" || call.params != nlohmann::json::array({second_last})) {
      return std::nullopt;
    }
    if (!std::exchange(reached, true)) {
      at_step.set_value();
      ended_now.wait();
    }
    return std::nullopt;
  });
  const auto backend = start(clock);
  Console console;
  list(*backend);
  ASSERT_EQ(at_step.get_future().wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
  rt.block_on(end_watch(*backend));
  ended.set_value();
  EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
  node.around_calls(nullptr);
  EXPECT_EQ(node.rescan_ranges(), std::vector<Range>{kRanges[0]});
}

// A node that knows no "uptime" (a proxy that passes only some calls), whose rescan of the whole
// past outlasts the call's limit: the past is read in ranges that come back within it, once, not
// asked again and again.
TEST_F(WatchRescan, ANodeWithoutUptimeReadsALongPastOnce) {
  afresh();
  for (int i = 0; i < 300; ++i) node.mine();
  node.without_uptime();
  node.rescans_take(2ms);  // the whole past: some 800 ms
  const auto backend = start(std::make_shared<fakes::HastyClock>());
  watch_of(*backend).history_call_limit = 300ms;
  Console console;
  list(*backend);
  const std::size_t bound = 4 * past();
  EXPECT_TRUE(testing::eventually([&] {
    return watch_history(*backend, kAddress) == WatchHistory::Shown || node.rescanned_blocks() > bound;
  }));
  EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Shown);
  EXPECT_LE(node.rescanned_blocks(), bound) << "rescans without end";
  EXPECT_TRUE(past_listed());
  rt.block_on(end_watch(*backend));
  EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
}

// A past the node reads for longer than the call's limit, restored onto a node that never saw
// it: read to the tip in ranges each answered within the limit, counted shown once.
TEST_F(WatchRescan, ALongPastIsReadToTheTipInRangesThatComeBackWithinTheLimit) {
  afresh();
  for (int i = 0; i < 400; ++i) node.mine();
  node.rescans_take(1ms);  // the whole past: some 500 ms
  const auto backend = start(std::make_shared<fakes::HastyClock>());
  watch_of(*backend).history_call_limit = 250ms;
  Console console;
  list(*backend);
  EXPECT_TRUE(shown_on_the_nodes_word(*backend));
  const auto ranges = node.rescan_ranges();
  EXPECT_GT(ranges.size(), 3u);
  EXPECT_EQ(ranges.front().first, 0u);
  EXPECT_EQ(ranges.back().second, node.tip()) << "read to the tip";
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i].first, ranges[i - 1].second + 1) << "no gap";
  const std::string said = console.lines();
  EXPECT_EQ(count(said, "dozez: the node's watch wallet was shown the past of " + kAddress), 1u) << said;
}

// A reorganisation while the daemon was stopped: the blocks on record are checked before the next
// range, and the past is read again from the fork when it lies below them; above them, or where
// the block on record is still the chain's, from where it stood. A block the node does not know
// (an archive from another chain) reads the past again from its start.
TEST_F(WatchRescan, AReorganisationBelowTheBlocksReadReadsThePastAgainFromTheFork) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> reorg;  // the first block replaced
    bool unknown = false;                // the hash on record is of no block the node knows
    std::uint32_t from;                  // where the next start reads on
  };
  for (const Case c : {Case{"below the blocks read", 40, false, 40}, Case{"above them", 90, false, 80},
                       Case{"none", std::nullopt, false, 80},
                       Case{"a block the node does not know", std::nullopt, true, 0}}) {
    SCOPED_TRACE(c.name);
    afresh();
    // The daemon stops once the second range is answered and kept.
    std::mutex mutex;
    int ranges = 0;
    node.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
      std::lock_guard lock(mutex);
      if (!answered && is_range(call) && ++ranges > 2) return fakes::NodeAnswer::dropped();
      return std::nullopt;
    });
    {
      const auto first = start(clock);
      list(*first);
      ASSERT_TRUE(testing::eventually([&] {
        const auto o = store::load_owed_scans(owed_file);
        return o && o->size() == 1 && o->front().read && o->front().read->height == 79;
      }));
      rt.block_on(end_watch(*first));
      EXPECT_TRUE(testing::eventually([&] { return !watch_of(*first).history_running.load(); }));
    }
    node.around_calls(nullptr);
    if (c.reorg) node.reorg_from(*c.reorg);
    if (c.unknown) {
      ASSERT_TRUE(store::change_owed_scans(owed_file,
                                           [](store::OwedScans& o) { o.front().read->hash = std::string(64, 'f'); }));
    }
    const std::size_t before = node.rescan_ranges().size();
    const auto second = start(clock);
    list(*second);
    EXPECT_TRUE(shown_on_the_nodes_word(*second));
    const auto asked = ranges_since(before);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().first, c.from);
    EXPECT_EQ(asked.back().second, node.tip());
    rt.block_on(end_watch(*second));
  }
}


// The node shuts down during a range and does not answer for a while: down or silent, or still
// starting (-28). Once it answers, with its watch wallet unloaded, the daemon loads the wallet and
// asks the range again within a minute, not ten minutes on; an act waiting for the past goes on.
TEST_F(WatchRescan, ANodeBackFromARestartIsAskedAgainWithinAMinuteOfItsReturn) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "the node down, every call cut" : "the node still starting");
    afresh();
    std::mutex mutex;
    bool down = false;
    node.during_rescans([&](std::uint32_t height) {
      std::lock_guard lock(mutex);
      if (height != 30 || std::exchange(down, true)) return;
      node.restart();
      (silent ? node.unreachable(true) : node.starting(true));
    });
    auto on = std::make_shared<fakes::ManualClock>();
    const auto backend = start(on);
    Console console;
    list(*backend);
    // Aborted by the shutdown: asked again after a pause, then away for a minute and more, asked
    // between growing pauses.
    for (auto away = 0s; away < 90s;) {
      const auto pause = next_pause(*on);
      ASSERT_TRUE(pause) << "the daemon waits for the node";
      EXPECT_LE(*pause, 60s);
      away += *pause;
      on->advance(*pause);
    }
    ASSERT_TRUE(next_pause(*on));
    EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
    auto waiting = awaiting(*backend);

    (silent ? node.unreachable(false) : node.starting(false));
    read_within_a_minute(*on, *backend, std::move(waiting), console);
    node.during_rescans(nullptr);
  }
}

// Bitcoin Cash Node stopping while a range is read, as it goes: the range under way answers
// "Rescan aborted." (or, cut inside the node, -9 "Shutting down", or "Rescan failed…" for a block
// it could no longer read), then every call meets its 503 page for a while, a few "Unhandled
// request", then refused connections, and -28 while it starts again. None of it is an error of
// the daemon's own: the node is asked again after pauses of at most a minute, said once, and the
// past is read within a minute of its return, an act waiting for it going on.
TEST_F(WatchRescan, ANodeThatIsStoppingIsWaitedForAndThePastReadWithinAMinuteOfItsReturn) {
  using Stopping = testing::ScriptedNode::Stopping;
  struct Case {
    const char* name;
    std::optional<fakes::NodeAnswer> range_answer;  // none: the node's own, "Rescan aborted."
    const char* away;                               // what the console says of the node's absence
  };
  const std::string page = "bad RPC response: HTTP 503: 503 Service Unavailable";
  for (const Case& c : {Case{"the range aborted", std::nullopt, page.c_str()},
                        Case{"the range cut inside the node", fakes::NodeAnswer::error(-9, "Shutting down"),
                             R"(rescanblockchain: {"code":-9,"message":"Shutting down"})"},
                        Case{"a block of the range unread",
                             fakes::NodeAnswer::error(-1, "Rescan failed. Potentially corrupted data files."),
                             page.c_str()}}) {
    SCOPED_TRACE(c.name);
    afresh();
    std::mutex mutex;
    bool stopped = false;
    bool told = false;
    node.during_rescans([&](std::uint32_t height) {
      std::lock_guard lock(mutex);
      if (height != 30 || std::exchange(stopped, true)) return;
      node.stopping(Stopping::rejecting);
    });
    node.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
      std::lock_guard lock(mutex);
      if (!answered || !is_range(call) || !stopped || !c.range_answer || std::exchange(told, true)) {
        return std::nullopt;
      }
      return c.range_answer;
    });
    auto on = std::make_shared<fakes::ManualClock>();
    const auto backend = start(on);
    Console console;
    list(*backend);
    // Each step of the stop lasts some of the daemon's pauses, none longer than a minute. Whether
    // the daemon waited for the node all along.
    const auto through = [&](std::chrono::seconds at_least) {
      for (auto away = 0s; away < at_least;) {
        const auto pause = next_pause(*on);
        if (!pause) return false;
        EXPECT_LE(*pause, 60s);
        away += *pause;
        on->advance(*pause);
      }
      return true;
    };
    ASSERT_TRUE(through(20s)) << "the daemon waits for the node while it answers its 503 page";
    ASSERT_TRUE(stopped);
    node.stopping(Stopping::closing);
    ASSERT_TRUE(through(5s)) << "... \"Unhandled request\"";
    node.stopping(Stopping::closed);
    ASSERT_TRUE(through(90s)) << "... while it refuses connections";
    node.starting(true);
    ASSERT_TRUE(through(5s)) << "... while it starts";
    ASSERT_TRUE(next_pause(*on));
    EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
    auto waiting = awaiting(*backend);

    node.starting(false);
    const std::string said = read_within_a_minute(*on, *backend, std::move(waiting), console);
    EXPECT_THAT(said, HasSubstr("dozez: my node does not answer just now (" + std::string(c.away) + ")"));
    node.during_rescans(nullptr);
    node.around_calls(nullptr);
  }
}

// A node that refuses the credentials mid-way (restarted with another password, say) serves: it is
// no node away, asked again every minute. The console names the credentials, and the past is
// asked again only after the longer retry, as after any other refusal of the node's.
TEST_F(WatchRescan, ANodeThatRefusesTheCredentialsIsSaidSoAndNotAskedEveryMinute) {
  afresh();
  std::mutex mutex;
  bool changed = false;
  node.during_rescans([&](std::uint32_t height) {
    std::lock_guard lock(mutex);
    if (height != 30 || std::exchange(changed, true)) return;
    node.credentials("rpcuser", "another");
  });
  auto on = std::make_shared<fakes::ManualClock>();
  const auto backend = start(on);
  Console console;
  list(*backend);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return changed;
  }));
  ASSERT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }))
      << "the showing stops, waiting for no minute";
  EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
  const auto deadline = on->next_deadline();
  EXPECT_FALSE(deadline && *deadline > on->now()) << "no pause taken to ask the node again";
  const std::string said = console.lines();
  EXPECT_THAT(said, HasSubstr("failed: wrong RPC credentials: the node answered HTTP 401 — check rpcuser and "
                              "rpcpassword in its bitcoin.conf, or its .cookie — tried again in a few minutes"));
  EXPECT_THAT(said, Not(HasSubstr("does not answer just now")));
  node.during_rescans(nullptr);
  node.credentials("rpcuser", "rpcpass");
}

// The node answers a range that it could not read one of its blocks ("Rescan failed…"): once,
// as it may under its own shutdown or a prune, the range is asked again after a pause; said again
// while the node serves, its block files are at fault, and the console says so and why before the
// longer retry.
TEST_F(WatchRescan, ARangeTheNodeCouldNotReadIsAskedAgainAndOnlyARepeatedRefusalWaitsLonger) {
  const std::string failed = "Rescan failed. Potentially corrupted data files.";
  for (const int refusals : {1, 2}) {
    SCOPED_TRACE(std::to_string(refusals) + " refusal(s)");
    afresh();
    std::mutex mutex;
    int left = refusals;
    node.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
      std::lock_guard lock(mutex);
      if (answered || !is_range(call) || left == 0) return std::nullopt;
      --left;
      return fakes::NodeAnswer::error(-1, failed);
    });
    auto on = std::make_shared<fakes::ManualClock>();
    const std::size_t before = node.rescan_ranges().size();
    const auto backend = start(on);
    Console console;
    list(*backend);
    const auto pause = next_pause(*on);
    ASSERT_TRUE(pause) << "asked again after a pause";
    EXPECT_LE(*pause, 60s);
    on->advance(*pause);
    if (refusals == 1) {
      EXPECT_TRUE(shown_on_the_nodes_word(*backend));
      EXPECT_EQ(ranges_since(before), kRanges);
      EXPECT_THAT(console.lines(), Not(HasSubstr("failed")));
    } else {
      EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
      EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
      const std::string said = console.lines();
      EXPECT_THAT(said, HasSubstr("dozez: showing the node's watch wallet the past of " + kAddress + " failed: " +
                                  "rescanblockchain: {\"code\":-1,\"message\":\"" + failed +
                                  "\"} — my node cannot read blocks 0 to 15"));
      EXPECT_THAT(said, HasSubstr("tried again in a few minutes"));
    }
    node.around_calls(nullptr);
    rt.block_on(end_watch(*backend));
  }
}

// Another rescan on the wallet (another Vesk's, another client's) makes the node refuse the
// range: the daemon says so once, waits for that rescan to end however long it runs, and then
// reads on.
TEST_F(WatchRescan, AnotherRescanRunningIsWaitedForAndTheRangeAskedOnceItHasEnded) {
  afresh();
  node.hold_rescans(true);
  const auto another = node.backend();
  const auto& config = std::get<LocalNode>(another->form()).config;
  ASSERT_TRUE(rpc_call(config, std::nullopt, "createwallet", nlohmann::json::array({kWatchWallet, true})));
  std::jthread other([&] {
    (void)rpc_call(config, kWatchWallet, "rescanblockchain", nlohmann::json::array({0, 1}));
  });
  ASSERT_TRUE(testing::eventually([&] { return node.rescanning(); }));

  auto on = std::make_shared<fakes::ManualClock>();
  const auto backend = start(on);
  Console console;
  list(*backend);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(on->wait_for_sleepers(1)) << "waits for the other rescan";
    on->advance(kPoll);
  }
  ASSERT_TRUE(on->wait_for_sleepers(1));
  EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);
  EXPECT_EQ(node.rescan_ranges().size(), 1u) << "the other's only";
  node.hold_rescans(false);
  other.join();
  on->advance(kPoll);
  EXPECT_TRUE(shown_on_the_nodes_word(*backend));
  const std::string said = console.lines();
  EXPECT_EQ(count(said, "dozez: my node is busy rescanning its watch wallet"), 1u) << said;
  EXPECT_THAT(said, Not(HasSubstr("failed")));
}

// Blocks an owed file says were read (an archive's, taken on another node, or this machine's
// own) are no word of this wallet's when it does not watch the address: the past is read from its
// start, whichever comes first, the import or a question about the past (an act's); and whether
// or not the address also owes a look-up. An "asked" an older version wrote is passed over.
TEST_F(WatchRescan, BlocksReadByAWalletThatDoesNotWatchTheAddressAreReadAgain) {
  for (const bool scanned : {true, false}) {
    for (const bool awaited_first : {false, true}) {
      SCOPED_TRACE(awaited_first ? "asked about before the import" : "imported first");
      SCOPED_TRACE(scanned ? "looked up in the UTXO set" : "its look-up owed too");
      afresh();
      testing::write_text(owed_file, R"({"owed": [{"address": ")" + kAddress +
                                         R"(", "asked": 1700000000, "found": [], "history": true, )"
                                         R"("read": {"hash": ")" + node.hash_at(79) +
                                         R"(", "height": 79}, "scanned": )" + (scanned ? "true" : "false") + "}]}");
      const std::size_t before = node.rescan_ranges().size();
      const auto backend = start(clock);
      Console console;
      std::optional<std::future<WatchHistory>> waiting;
      if (awaited_first) {
        waiting = awaiting(*backend);
        ASSERT_TRUE(testing::eventually([&] { return watch_of(*backend).history_running.load(); }));
      }
      list(*backend);
      if (waiting) {
        ASSERT_EQ(waiting->wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
        EXPECT_EQ(waiting->get(), WatchHistory::Shown) << "the act waiting for the past goes on";
      }
      EXPECT_TRUE(shown_on_the_nodes_word(*backend));
      EXPECT_EQ(ranges_since(before), kRanges) << "read from its start, once";
      list(*backend);
      EXPECT_TRUE(owed().empty());
    }
  }
}

// The addresses a Vesk imports together (its own, its covenant's) have their past read in one
// run of ranges, as have those an earlier run left owed once they are imported again.
TEST_F(WatchRescan, AddressesImportedTogetherHaveTheirPastReadInOneRunOfRanges) {
  for (const bool owed_before : {false, true}) {
    SCOPED_TRACE(owed_before ? "owed from an earlier run" : "a wallet that never watched them");
    afresh();
    if (owed_before) {
      // Both watched already, their past still owed: the wallet is not asked what it watches.
      ASSERT_TRUE(store::change_owed_scans(owed_file, [&](store::OwedScans& owed) {
        for (const auto& a : {kAddress, kOther}) {
          owed.push_back(store::OwedScan{a, true, nlohmann::json::array(), true, std::nullopt});
        }
      }));
    }
    const std::size_t before = node.rescan_ranges().size();
    const auto backend = start(clock, {kAddress, kOther});
    // The listing imports one address on its own first, as a balance shown at unlock does.
    list(*backend);
    std::vector<ToWatch> addresses{{kAddress, ""}, {kOther, "vesk \u00b7 covenant"}};
    EXPECT_FALSE(rt.block_on(watch_addresses(*backend, std::move(addresses))));
    EXPECT_TRUE(testing::eventually([&] {
      return watch_history(*backend, kAddress) == WatchHistory::Shown &&
             watch_history(*backend, kOther) == WatchHistory::Shown;
    }));
    EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
    EXPECT_EQ(ranges_since(before), kRanges);
  }
}

// The Vesk's world ends while the node still reads a range of its past: nothing the watch does
// afterwards reaches the Vesk's folder, which may already be gone.
TEST_F(WatchRescan, NothingIsWrittenIntoTheVesksFolderOnceItsWatchHasEnded) {
  node.forget_wallet();
  node.rescans_take(10ms);
  auto backend = node.backend();
  watch_of(*backend).clock = clock;
  const auto home = folder.path() / "vesk";
  std::filesystem::create_directories(home);
  keep_owed_scans(*backend, home / store::kOwedScansFile, kCreated);
  list(*backend);
  ASSERT_TRUE(testing::eventually([&] { return node.rescanning(); })) << "a range is under way";
  rt.block_on(end_watch(*backend));
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(home)) {
      files[e.path().filename().string()] = testing::read_text(e.path());
    }
    return files;
  };
  const auto at_the_end = snapshot();
  ASSERT_TRUE(at_the_end.contains(std::string(store::kOwedScansFile)));
  // The node's answer comes; so do later imports and listings of the ended world.
  EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
  (void)rt.block_on(list_coins_checked(*backend, kOther));
  EXPECT_EQ(snapshot(), at_the_end) << "a write landed after the end";
}

// Short of descriptors, the owed file is neither set aside nor written over with less: the look-ups
// it owes wait until it reads again, and no past counts as shown meanwhile.
TEST_F(WatchRescan, AnOwedFileThatCannotBeReadJustNowIsLeftAndReadAgain) {
  ASSERT_TRUE(store::change_owed_scans(owed_file, [&](store::OwedScans& owed) {
    owed = {store::OwedScan{kAddress, true, nlohmann::json::array(), true, std::nullopt}};
  }));
  const std::string before = testing::read_text(owed_file);
  auto backend = node.backend();
  watch_of(*backend).clock = clock;
  std::expected<void, std::string> changed;
  {
    testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.leave_none());
    keep_owed_scans(*backend, owed_file, kCreated);
    changed = store::change_owed_scans(owed_file, [](store::OwedScans& owed) { owed.clear(); });
  }
  EXPECT_FALSE(changed) << "a change that could not read the file writes nothing";
  EXPECT_EQ(testing::read_text(owed_file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "nothing set aside";
  EXPECT_EQ(watch_history(*backend, kAddress), WatchHistory::Owed);

  // Read again at the next import: the past it owes is read from its start (an older file's
  // "history" with no blocks on record).
  list(*backend);
  EXPECT_TRUE(shown_on_the_nodes_word(*backend));
  EXPECT_EQ(node.rescan_ranges(), kRanges);
}

}  // namespace
}  // namespace dozez::chain::watch_rescan_test
