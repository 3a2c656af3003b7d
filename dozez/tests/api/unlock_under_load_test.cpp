// Unlocking a vault whose Vesks carry long memories: their Worlds open and verify on the
// blocking pool, so the API keeps answering on its one I/O thread all the while.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "store/memory_file.hpp"
#include "support/busy_machine.hpp"
#include "vault/key_bundle.hpp"
#include "vault/keystore_writer.hpp"
#include "vesk/memory.hpp"
#include "vesk/seed.hpp"
#include "world/open.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
namespace mem = vesk::memory;
using testing::id_at;
using testing::kPhrase;
using testing::row_at;

constexpr std::uint32_t kVesks = 5;
constexpr std::size_t kEntries = 10'000;

// The memory file of `entries` entries, written by account `account`'s own keys.
std::string memory_file(std::uint32_t account, std::size_t entries) {
  const auto phrase = testing::parsed(kPhrase);
  const auto key = vesk::seed::derive_key(phrase, account, "");
  const mem::LaneKeys lanes = mem::lane_keys(world::lane_secret(vesk::seed::to_seed(phrase, ""),
                                                                account));
  mem::MemoryLog log;
  log.reserve(entries);
  std::string file(store::kMemoryMagic);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string line = "owner: line " + std::to_string(i) + " of a long conversation";
    const auto kind = i % 2 == 0 ? mem::MemoryKind::Conversation : mem::MemoryKind::Knowledge;
    if (!mem::append(log, lanes, key->private_key(), kind, vesk::as_bytes(line), i)) return {};
    const vesk::Bytes encoded = mem::encode_entry(log.back());
    for (int b = 0; b < 4; ++b) file += static_cast<char>((encoded.size() >> (8 * b)) & 0xFF);
    file.append(encoded.begin(), encoded.end());
  }
  return file;
}

// One I/O thread: an unlock that opened its Worlds on it would leave nobody to answer.
class UnlockUnderLoad : public ApiTest {
 protected:
  UnlockUnderLoad() : ApiTest(1) {}
};

TEST_F(UnlockUnderLoad, StatusAnswersWhileFiveLongMemoriesAreVerified) {
  std::vector<store::VeskEntry> rows;
  std::vector<std::thread> writers;
  for (std::uint32_t i = 0; i < kVesks; ++i) {
    rows.push_back(row_at(kPhrase, i));
    fs::create_directories(vesk_folder(rows.back().id));
    writers.emplace_back([this, i, folder = vesk_folder(rows.back().id)] {
      testing::write_text(folder / store::kMemoryFile, memory_file(i, kEntries));
    });
  }
  for (auto& w : writers) w.join();
  save_rows(rows);
  ASSERT_TRUE(vault::write_keystore_blocking(
      data(), "the right passphrase",
      vault::KeyBundle{vesk::SecureString(kPhrase), vesk::SecureString()}, kCheapKdf));

  const testing::Slowdown slowdown;
  const auto began = std::chrono::steady_clock::now();
  auto unlocking = std::async(std::launch::async, [this] {
    return post_json("/v1/vault/unlock", R"({"passphrase":"the right passphrase"})");
  });
  Client poller = connect();
  std::vector<std::chrono::milliseconds> answered_in;
  while (unlocking.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const auto start = std::chrono::steady_clock::now();
    const Reply r = poller.request("GET", "/v1/system/status");
    answered_in.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
    ASSERT_EQ(r.status, 200);
  }
  const Reply unlocked = unlocking.get();
  EXPECT_EQ(unlocked.status, 200) << unlocked.body;
  const auto unlock_took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);

  // The typical answer comes within 50 ms (as many times that as a busy machine makes a thread
  // slower). Every answer, the one in flight when the unlock ended too, comes well within the
  // unlock's own length: an I/O thread busy opening Worlds would have held one back for most of
  // it. Both bounds scale with the machine's load.
  ASSERT_GE(answered_in.size(), 3u);
  std::vector<std::chrono::milliseconds> sorted = answered_in;
  std::ranges::sort(sorted);
  EXPECT_LT(sorted[sorted.size() / 2], slowdown.scaled(std::chrono::milliseconds(50))) << slowdown.factor();
  for (const auto d : answered_in) EXPECT_LT(d, unlock_took / 5) << unlock_took.count() << " ms";

  // Every World opened with its whole memory.
  for (std::uint32_t i = 0; i < kVesks; ++i) {
    const auto world = state_->find_world(id_at(kPhrase, i));
    ASSERT_NE(world, nullptr) << i;
    EXPECT_EQ(world->state().lock()->memory.log.size(), kEntries) << i;
  }
}

}  // namespace
}  // namespace dozez::api::test
