/*
 * Exercises the state shared by the whole daemon: the vault status, the recovery phrase and the
 * identity derived from it, the map of Worlds, the event channel and the locks around them. Each
 * test creates its own state, mostly on a temporary folder, and changes files, phrase or Worlds
 * between calls to see the answers follow. The lock tests reach the inner locks through
 * LockAccess, either to poison them or to hold one while another thread asks. Two of them end the
 * whole process on a deadlock, since the blocked threads could never be joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "runtime/fatal.hpp"
#include "store/registry.hpp"
#include "support/generous_wait.hpp"
#include "support/keystore_file.hpp"
#include "support/lock_access.hpp"
#include "support/phrase.hpp"
#include "support/stand_in_world.hpp"
#include "support/temp_dir.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/seed.hpp"

using dozez::AppState;
using dozez::LookupError;
using dozez::VaultState;
using dozez::VaultStatus;
using dozez::runtime::FatalError;
using dozez::testing::kTestPhrase;
using dozez::testing::LockAccess;
using dozez::testing::stand_in_world;
using dozez::testing::TempDir;
using dozez::testing::write_text;
using dozez::world::WorldEvent;
using dozez::world::events::ChatToken;
using dozez::world::events::ReflectionUpdate;

namespace {

// Gives back the text of the FatalError that fn throws, or a marker text that matches no expected
// message when fn returns normally. Other exceptions pass through and fail the test.
std::string fatal_text(auto&& fn) {
  try {
    fn();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<no fatal error>";
}

// Poisons a lock: the exception unwinds through the guard, so the lock is released by a failure
// and not by a normal end of scope. The exception is swallowed here so that the test can go on to
// look at the lock.
void hold_and_fail(auto& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("failure while holding");
  } catch (const std::runtime_error&) {
  }
}

void load(AppState& state, const std::string& id) {
  state.insert_world(stand_in_world(id, state.events()));
}

}  // namespace

// One state is asked again and again while the folder changes under it, so the status has to be
// worked out from the files at each call and not remembered from the creation.
TEST(VaultStatus, FollowsFilesPhraseAndWorlds) {
  TempDir dir;
  auto state = AppState::create(dir.path());
  EXPECT_EQ(state->vault_state().serialize(), R"({"state":"setup","migrating":false})");

  write_text(dir / "seed.phrase", kTestPhrase);
  EXPECT_EQ(state->vault_state().serialize(), R"({"state":"setup","migrating":true})");
  // Garbage counts too, and says why the create will refuse it; so does a link to nothing.
  write_text(dir / "seed.phrase", "garbage counts too");
  // The ending shared by both refusals below. The text written above has three words, which is
  // where "holds 3 words" comes from.
  const std::string form =
      " — write the 24 words there on one line, in order, in lower case, one space between each two, and "
      "create the vault again";
  EXPECT_EQ(state->vault_state(),
            (VaultStatus{VaultState::Setup, true,
                         "seed.phrase does not read as a recovery phrase: " + (dir / "seed.phrase").string() +
                             " holds 3 words" + form}));
  // The old file has to go first, because create_symlink fails on a path that exists.
  std::filesystem::remove(dir / "seed.phrase");
  // The folder "stick" is never made, so the link dangles. A check that follows links would see no
  // file here, yet the status must still report the entry.
  std::filesystem::create_symlink(dir / "stick" / "seed.phrase", dir / "seed.phrase");
  EXPECT_EQ(state->vault_state(),
            (VaultStatus{VaultState::Setup, true,
                         "seed.phrase does not read as a recovery phrase: " + (dir / "seed.phrase").string() +
                             " cannot be read (No such file or directory)" + form}));

  // Beside a keystore, anything named seed.phrase is named: the recovery phrase in plain text.
  write_text(dir / "keystore.vk", dozez::testing::unopened_keystore());
  // The dangling link is still in place. With a keystore beside it the state is Locked and no
  // longer migrating, and the message changes from a refusal to a warning.
  EXPECT_EQ(state->vault_state(),
            (VaultStatus{VaultState::Locked, false,
                         "seed.phrase lies in plain text beside the keystore: " + (dir / "seed.phrase").string() +
                             " — the unlock removes it when it holds the keystore's recovery phrase; keep the words "
                             "offline, not in the data folder"}));
  std::filesystem::remove(dir / "seed.phrase");
  EXPECT_EQ(state->vault_state().serialize(), R"({"state":"locked","migrating":false})");

  // A held phrase outranks the keystore on disk: the same folder now reads as Unlocked.
  state->hold_phrase(vesk::SecureString(kTestPhrase));
  EXPECT_EQ(state->vault_state(), (VaultStatus{VaultState::Unlocked, false, std::nullopt}));

  // A World alone is enough, keystore or not.
  TempDir other;
  auto fresh = AppState::create(other.path());
  // Without the World this folder would read as setup with migrating true, as in the first half.
  // The loaded World overrides both fields.
  write_text(other / "seed.phrase", kTestPhrase);
  load(*fresh, "aaaa0001");
  EXPECT_EQ(fresh->vault_state().serialize(), R"({"state":"unlocked","migrating":false})");
}

TEST(OwnerIdentity, DerivedFromTheHeldPhraseAtAccountTwoMillion) {
  TempDir dir;
  auto state = AppState::create(dir.path());
  EXPECT_FALSE(state->owner_identity());

  // Text that does not parse as a phrase can be held, but gives no identity. Holding the real
  // phrase next replaces it.
  state->hold_phrase(vesk::SecureString("not a phrase"));
  EXPECT_FALSE(state->owner_identity());

  state->hold_phrase(vesk::SecureString(kTestPhrase));
  auto owner = state->owner_identity();
  ASSERT_TRUE(owner);
  EXPECT_EQ(state->owner_identity(), owner);
  // A second state on the same folder has no identity, so holding a phrase in one state does not
  // carry over to another through the disk.
  EXPECT_EQ(AppState::create(dir.path())->owner_identity(), std::nullopt);

  // The same key reached through the path walk, not through derive_key's account rule.
  auto phrase = vesk::seed::parse_phrase(kTestPhrase);
  ASSERT_TRUE(phrase);
  const auto seed = vesk::seed::to_seed(*phrase, "");
  auto root = vesk::seed::ExtendedPrivateKey::from_seed(seed.view());
  ASSERT_TRUE(root);
  // The expected key is built step by step from phrase to seed to root key, then along the written
  // path. The apostrophes mark hardened steps; the third one is the account, 2000000.
  auto key = vesk::seed::derive_path(*root, *vesk::seed::parse_path("m/44'/145'/2000000'/0/0"));
  ASSERT_TRUE(key);
  const auto pub = key->public_key();
  EXPECT_EQ(owner->pubkey, vesk::hex::encode(pub.view()));
  // A compressed public key has 33 bytes, so 66 hex digits.
  EXPECT_EQ(owner->pubkey.size(), 66u);
  EXPECT_EQ(owner->fingerprint, vesk::identity::fingerprint(pub).hex());
  EXPECT_EQ(owner->address, vesk::identity::p2pkh_address(pub));
  // In this address format the version byte for a 20-byte P2PKH hash is 0, and five zero bits are
  // written as q, so the first letter after the prefix is fixed.
  EXPECT_TRUE(owner->address.starts_with("bitcoincash:q"));
}

// Poisons the locks one after another without ever repairing one, so every later step runs with
// all the earlier ones still poisoned.
TEST(Locks, APoisonedLockFailsByNameWhileTheOthersKeepWorking) {
  TempDir dir;
  auto state = AppState::create(dir.path());
  load(*state, "aaaa0001");
  hold_and_fail(LockAccess::worlds(*state));

  // All the calls in the braces run before the first comparison. Each must fail with the same
  // text, which also shows that one failed attempt does not clear the poison for the next.
  for (auto& text : {fatal_text([&] { state->world("aaaa0001"); }),
                     fatal_text([&] { state->default_world(); }),
                     fatal_text([&] { state->worlds(); }),
                     fatal_text([&] { state->vault_state(); }),
                     fatal_text([&] { state->has_worlds(); }),
                     fatal_text([&] { state->find_world("aaaa0001"); }),
                     fatal_text([&] {
                       state->insert_world(stand_in_world("bbbb0002", state->events()));
                     }),
                     fatal_text([&] { state->insert_new_worlds({}); }),
                     fatal_text([&] { state->remove_world("aaaa0001"); })}) {
    EXPECT_EQ(text, "worlds lock is poisoned: an earlier holder failed while holding it");
  }
  // It stays poisoned; the other locks are untouched.
  EXPECT_TRUE(fatal_text([&] { state->world("aaaa0001"); }).starts_with("worlds lock"));
  // From here to the prebirth name, the calls must get by without the worlds lock; one that took
  // it would throw and fail the test.
  state->set_active("aaaa0001");
  state->hold_phrase(vesk::SecureString(kTestPhrase));
  EXPECT_TRUE(state->owner_identity());
  ASSERT_TRUE(state->prebirth()->set_name("Nova"));
  EXPECT_EQ(state->prebirth()->status().name, "Nova");

  // Every call that touches the phrase must now name the seed lock, reads and writes alike.
  hold_and_fail(LockAccess::seed(*state));
  for (auto& text : {fatal_text([&] { state->owner_identity(); }),
                     fatal_text([&] { state->hold_phrase(vesk::SecureString(kTestPhrase)); }),
                     fatal_text([&] { state->forget_phrase(); }),
                     fatal_text([&] { state->holds_phrase(); }),
                     fatal_text([&] { state->phrase(); })}) {
    EXPECT_TRUE(text.starts_with("seed lock")) << text;
  }
  hold_and_fail(LockAccess::active(*state));
  EXPECT_TRUE(fatal_text([&] { state->set_active("x"); }).starts_with("active lock"));
  // Both the active and the worlds lock are poisoned by now. The message names the active lock, so
  // active_world takes that one first, which is the order the threaded test below relies on.
  EXPECT_TRUE(fatal_text([&] { state->active_world(); }).starts_with("active lock"));
  hold_and_fail(LockAccess::prebirth(*state->prebirth()));
  EXPECT_TRUE(fatal_text([&] { state->prebirth()->status(); }).starts_with("prebirth lock"));
}

TEST(Worlds, InsertReplacesWhileInsertNewKeepsTheLiveWorld) {
  TempDir dir;
  auto state = AppState::create(dir.path());
  const auto first = stand_in_world("aaaa0001", state->events());
  state->insert_world(first);
  EXPECT_EQ(state->find_world("aaaa0001"), first);
  EXPECT_EQ(state->find_world("bbbb0002"), nullptr);

  // The boot's insert: a World already stored under an id stays; only the free ids count.
  const auto again = stand_in_world("aaaa0001", state->events());
  const auto second = stand_in_world("bbbb0002", state->events());
  // The result counts the Worlds stored, not those offered: "again" loses to the first World under
  // aaaa0001 and "second" takes a free id, so 1 of 2.
  EXPECT_EQ(state->insert_new_worlds({again, second}), 1u);
  EXPECT_EQ(state->find_world("aaaa0001"), first);
  EXPECT_EQ(state->find_world("bbbb0002"), second);

  // The mint's insert replaces.
  state->insert_world(again);
  EXPECT_EQ(state->find_world("aaaa0001"), again);

  // A removal hands back the World it took out. Repeating it gives a null pointer and no error.
  EXPECT_EQ(state->remove_world("aaaa0001"), again);
  EXPECT_EQ(state->remove_world("aaaa0001"), nullptr);
  EXPECT_EQ(state->find_world("aaaa0001"), nullptr);
  EXPECT_EQ(state->worlds(), (std::vector<dozez::world::WorldPtr>{second}));
}

// Follows the phrase through its life in memory: absent, held, read back and dropped.
TEST(Phrase, HeldCopiedAndForgotten) {
  TempDir dir;
  auto state = AppState::create(dir.path());
  EXPECT_FALSE(state->holds_phrase());
  EXPECT_EQ(state->phrase(), std::nullopt);
  state->hold_phrase(vesk::SecureString(kTestPhrase));
  EXPECT_TRUE(state->holds_phrase());
  ASSERT_TRUE(state->phrase());
  EXPECT_EQ(state->phrase()->view(), kTestPhrase);
  state->forget_phrase();
  EXPECT_FALSE(state->holds_phrase());
  // No keystore and no World exist here, so dropping the phrase leads back to Setup, not to
  // Locked.
  EXPECT_EQ(state->vault_state().state, VaultState::Setup);
}

// Every path that takes two locks, run at once from many threads: the boot (phrase first, then
// the worlds, never together), the sibling mint (phrase, then worlds), the selection and
// the lookups (active, then worlds), the vault state (worlds, then seed). A wrong order would
// deadlock here; the watchdog turns that into a failure instead of a hang.
TEST(Locks, DocumentedOrderHoldsUnderThreads) {
  TempDir dir;
  // The threads only load id0 to id7, so this row never matches and default_world has to look past
  // the registry to the loaded Worlds.
  ASSERT_TRUE(dozez::store::save_registry(dir.path(), {{"id00000001", 1, false}}));
  auto state = AppState::create(dir.path());
  constexpr int kRounds = 400;
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // Starts one thread that calls body kRounds times. The body is captured by value because the
  // parameter is gone once run returns, while the thread may still be working. The counters are
  // captured by reference and outlive the threads, which are joined before the test ends.
  auto run = [&](auto body) {
    threads.emplace_back([&, body] {
      try {
        for (int i = 0; i < kRounds; ++i) body(i);
      } catch (...) {
        // An exception that left the thread function would terminate the process, so it is kept as
        // a flag and checked after the join.
        failed = true;
      }
      // Counted after a failure too; otherwise a thread that threw would look to the watchdog like
      // one that is stuck.
      ++done;
    });
  };
  run([&](int i) {  // boot
    state->hold_phrase(vesk::SecureString(kTestPhrase));
    const std::string id = "id" + std::to_string(i % 8);
    // The mint thread can store the same id between the find and the insert. That is harmless,
    // since insert_new_worlds leaves a stored World in place.
    if (!state->find_world(id)) state->insert_new_worlds({stand_in_world(id, state->events())});
  });
  run([&](int i) {  // mint, and a melt
    const std::string id = "id" + std::to_string(i % 8);
    if (state->phrase()) state->insert_world(stand_in_world(id, state->events()));
    // Rounds 0, 3, 6, 9 and so on remove ids 0, 3, 6, 1 and so on. As 3 and 8 share no factor,
    // each of the eight ids is removed once in 24 rounds, so the lookups keep meeting a changing
    // map.
    if (i % 3 == 0) state->remove_world(id);
  });
  // Chooses among id0 to id4, which the other threads add and remove, so active_world meets both a
  // loaded choice and one that has to fall back.
  run([&](int i) { state->set_active("id" + std::to_string(i % 5)); });
  run([&](int) { (void)state->active_world(); });
  run([&](int) { (void)state->worlds(); });
  run([&](int) { (void)state->default_world(); });
  run([&](int) { (void)state->vault_state(); });
  run([&](int i) {
    // Asks in 8 of the 400 rounds: 0, 50 and so on up to 350.
    if (i % 50 == 0) (void)state->owner_identity();
  });

  const auto deadline = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
  while (done.load() < static_cast<int>(threads.size()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The count is read again, so threads that finish right at the deadline still pass.
  if (done.load() < static_cast<int>(threads.size())) {
    ADD_FAILURE() << "lock order violated: threads still waiting";
    // Destroying a joinable std::thread terminates the process, and a join would hang, so the
    // threads are let go first.
    for (auto& t : threads) t.detach();
    // Leaves without running destructors, because the detached threads still use the locals of
    // this test.
    std::_Exit(1);
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  // A holder that failed inside the worlds lock would have left it poisoned.
  EXPECT_FALSE(LockAccess::worlds(*state).poisoned());
}

TEST(Locks, VaultStateWaitsForTheSeedLockWithoutHoldingTheWorldsLock) {
  TempDir dir;
  auto state = AppState::create(dir.path());
  // Declared outside the block so that it can be joined after the seed guard is gone. A join
  // inside would wait for a thread that waits for this one.
  std::thread asker;
  {
    auto seed = LockAccess::seed(*state).lock();
    asker = std::thread([&] { (void)state->vault_state(); });
    // Give the asker time to pass the worlds lock and wait on the seed lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Asked from a thread of its own, so that this one can give up after a time limit and not
    // block on the worlds lock itself.
    auto free = std::async(std::launch::async, [&] { return state->has_worlds(); });
    const bool worlds_free = free.wait_for(dozez::testing::kGenerousWait) == std::future_status::ready;
    EXPECT_TRUE(worlds_free) << "vault_state held the worlds lock while waiting for the seed lock";
    // A plain return would hang: the future from std::async waits for its task when destroyed, and
    // that happens before the seed guard, declared earlier, is released.
    if (!worlds_free) std::_Exit(1);  // the asker would never finish
  }
  asker.join();
}

TEST(Events, TheChannelKeepsTheNewest512ForAStalledSubscriber) {
  TempDir dir;
  auto state = AppState::create(dir.path());
  // Before anyone subscribes, events go nowhere.
  EXPECT_EQ(state->events().send(ReflectionUpdate{"aaaa0001"}), 0u);

  // Both subscribe before the loop. One is drained after every send, the other is not read until
  // all 600 events are out.
  auto stalled = state->events().subscribe();
  auto fast = state->events().subscribe();
  auto world = stand_in_world("aaaa0001", state->events());  // another handle of the channel
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 600; ++i) {
    // The count stays at 2 through all rounds, so a subscriber that has fallen behind is still
    // counted and does not hold up the sender.
    EXPECT_EQ(world->events().send(ChatToken{"aaaa0001", std::to_string(i), "x"}), 2u);
    while (auto e = fast.try_recv()) fast_seen.push_back(e->to_json());
  }
  ASSERT_EQ(fast_seen.size(), 600u);
  EXPECT_EQ(fast_seen.front(), R"({"kind":"chat.token","veskId":"aaaa0001","messageId":"0","token":"x"})");

  std::vector<int> kept;
  while (auto e = stalled.try_recv()) kept.push_back(std::stoi(e->get_if<ChatToken>()->message_id));
  ASSERT_EQ(kept.size(), 512u);
  // Of the events 0 to 599 the oldest 600 - 512 = 88 are dropped, so the first one kept is 88 and
  // the last is 599.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], static_cast<int>(88 + i));
  EXPECT_EQ(stalled.missed(), 88u);
}

TEST(State, StartsEmptyWithTheDataDirectoryAsGiven) {
  auto state = AppState::create("relative/data");
  // The relative path comes back as it was given, not made absolute.
  EXPECT_EQ(state->data_dir(), std::filesystem::path("relative/data"));
  EXPECT_EQ(state->ui_connections()->open.load(), 0u);
  EXPECT_EQ(state->ui_connections()->opened.load(), 0u);
  auto handle = state->ui_connections();
  // Entering through this handle shows up in a fresh call to ui_connections(), so both reach the
  // same counters.
  handle->enter();
  EXPECT_EQ(state->ui_connections()->open.load(), 1u);
  EXPECT_EQ(state->events().capacity(), 512u);
  EXPECT_EQ(state->prebirth()->status(),
            (dozez::prebirth::PrebirthStatus{false, false, std::nullopt}));
  // Taking from an untouched prebirth is allowed and gives an empty transcript.
  EXPECT_TRUE(state->prebirth()->take_for_mint().transcript.empty());
}
