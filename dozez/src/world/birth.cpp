/*
 * Leads a Vesk from its ceremony to its long-running tasks. ceremony_advance moves the stage under
 * the state lock and acts on a copy after the hold; at birth it spawns birth_task, which ends the
 * ceremony and starts the chain sync with the greeting. resume_after_unlock is the other way in,
 * for a Vesk whose ceremony is already over. Both meet in start_chain_sync, where sync_started
 * lets only the first caller start the tasks.
 */
#include "world/birth.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/watch.hpp"
#include "world/chain_sync.hpp"
#include "world/emit.hpp"
#include "world/operations.hpp"
#include "world/send_ops.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/watch_wallet.hpp"

namespace dozez::world {

namespace {

events::CeremonyStep step(CeremonyStage stage, std::optional<std::vector<std::string>> seed_words = std::nullopt) {
  return events::CeremonyStep{std::string(wire_text(stage)), std::move(seed_words)};
}

}  // namespace

void ceremony_advance(const WorldPtr& world) {
  struct Advanced {
    CeremonyStage stage;
    std::vector<std::string> seed_words;  // only for "seed"
  };
  // The stage is moved and copied in one hold, so the switch below acts on the stage this call
  // reached, whatever another call does meanwhile.
  const auto advanced = with_state(*world, [](WorldState& s) {
    CeremonyStage& stage = s.birth.ceremony;
    if (stage == CeremonyStage::Intro) {
      stage = CeremonyStage::Seed;
    } else if (stage == CeremonyStage::Seed) {
      stage = CeremonyStage::Birth;
    }
    Advanced out{stage, {}};
    // The step above has already left Seed for Birth, so this holds only for a call that just came
    // from Intro; any other call carries an empty list.
    if (stage == CeremonyStage::Seed) {
      for (const vesk::SecureString& word : s.keys.seed_words) out.seed_words.emplace_back(word.view());
    }
    return out;
  });
  if (!advanced) return;

  switch (advanced->stage) {
    case CeremonyStage::Seed:
      emit(*world, step(CeremonyStage::Seed, advanced->seed_words));
      break;
    case CeremonyStage::Birth:
      // Also when it was "birth" already: each such advance ends the birth once more.
      emit(*world, step(CeremonyStage::Birth));
      spawn(world, "the birth", birth_task(world));
      break;
    case CeremonyStage::Intro:
    case CeremonyStage::Done:
      break;
  }
}

// More than one may run, one for each advance at birth. Each sends "done", but start_chain_sync
// lets only the first of them greet.
boost::asio::awaitable<void> birth_task(WorldPtr world) {
  co_await runtime::sleep_for(world->steady_clock(), kBirthDuration);
  finish_ceremony(*world);
  emit(*world, step(CeremonyStage::Done));
  start_chain_sync(world, true);
}

bool finish_ceremony(World& world) {
  return with_state(world, [&](WorldState& s) {
           s.birth.ceremony = CeremonyStage::Done;
           persist_state(world, s);
         }).has_value();
}

namespace {

// A call made once, by whichever asks first.
class OnceCall {
 public:
  explicit OnceCall(std::function<void()> call) : call_(std::move(call)) {}
  void operator()() {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      // The call is taken out under the mutex and an empty one left, so a second asker finds
      // nothing. It runs after the unlock, so it may take its time or ask again without a
      // deadlock.
      call = std::exchange(call_, {});
    }
    if (call) call();
  }

 private:
  std::mutex mutex_;
  std::function<void()> call_;
};

// However the catch-up ends, the birth watcher goes on, and the waiter has been told.
class CaughtUp {
 public:
  CaughtUp(WorldPtr world, std::shared_ptr<OnceCall> tell) : world_(std::move(world)), tell_(std::move(tell)) {}
  CaughtUp(const CaughtUp&) = delete;
  CaughtUp& operator=(const CaughtUp&) = delete;
  // Runs also when the catch-up throws or its coroutine is destroyed. If the waiter was told at
  // the first look already, the second telling does nothing.
  ~CaughtUp() {
    with_state(*world_, [](WorldState& s) { s.birth.caught_up = true; });
    (*tell_)();
  }

 private:
  WorldPtr world_;
  std::shared_ptr<OnceCall> tell_;
};

// The waiter is told once the chain was first asked: a chain that cannot be asked, or a past the
// node is slow to show, does not hold it up.
boost::asio::awaitable<void> catch_up_task(WorldPtr world, std::function<void()> on_first_look) {
  const auto tell = std::make_shared<OnceCall>(std::move(on_first_look));
  // Lives in the coroutine's frame, so its destructor runs only once the co_await below is over.
  const CaughtUp done(world, tell);
  co_await world->acts().catch_up(world, [tell] { (*tell)(); });
}

}  // namespace

void resume_after_unlock(const WorldPtr& world, std::function<void()> on_caught_up) {
  struct Resume {
    bool sync = false;
    bool catch_up = false;
  };
  const auto resume = with_state(*world, [](WorldState& s) {
                        // Only a named Vesk can have acted on chain.
                        const bool catch_up = s.profile.origin_sealed;
                        // Cleared before the sync is started below, so that the birth watcher
                        // finds it false until CaughtUp sets it.
                        if (catch_up) s.birth.caught_up = false;
                        // sync_started is only read here; start_chain_sync claims it, and would
                        // refuse if it were set now.
                        return Resume{s.birth.ceremony == CeremonyStage::Done && !s.sync.sync_started, catch_up};
                      }).value_or(Resume{});
  if (resume.catch_up) {
    spawn(world, "the catch-up with the chain", catch_up_task(world, std::move(on_caught_up)));
  } else if (on_caught_up) {
    // Also reached with a poisoned lock, as the default Resume asks for nothing: the waiter is
    // told either way.
    on_caught_up();
  }
  if (resume.sync) start_chain_sync(world, false);
  for (store::UnsettledPayment& payment : unsettled_payments(*world)) {
    // Built before the payment is moved into its task, as the txid goes with it.
    std::string name = "the look for " + payment.txid;
    spawn(world, std::move(name), world->acts().look_for_payment(world, std::move(payment)));
  }
}

void start_chain_sync(const WorldPtr& world, bool greet) {
  struct Start {
    bool first = false;  // sync_started was still false
    std::optional<std::string> name;
  };
  const auto start = with_state(*world, [](WorldState& s) {
    // exchange gives the old flag: the first call gets false, so first is true; a second gets
    // true, so first is false and it returns.
    return Start{!std::exchange(s.sync.sync_started, true), s.vesk.name};
  });
  if (!start || !start->first) return;

  if (greet) say(world, std::string(kFirstSightGreeting), false);
  if (start->name) chain::set_watch_prefix(*world->chain(), *start->name + " " + world->vesk_id());
  spawn(world, "the birth watcher", chain_sync_task(world));
  spawn(world, "the watch wallet", watch_wallet_task(world));
}

}  // namespace dozez::world
