// Every file the daemon reads from its data folder, with what no writer of the daemon leaves in
// its place (a FIFO, a folder, a file far over its size): the read never waits, and the loader
// takes it as it takes a damaged file of its own (moved aside with its line, or named in its
// answer, or passed over); the file as the daemon writes it still reads, also once the daemon
// has been short of descriptors, which leaves every file where it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "chain/sim.hpp"
#include "mining/state.hpp"
#include "settings/daemon_json.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/leftovers.hpp"
#include "store/avatar.hpp"
#include "store/files.hpp"
#include "store/graveyard.hpp"
#include "store/keystore_files.hpp"
#include "store/memory_file.hpp"
#include "store/owed_scans.hpp"
#include "store/registry.hpp"
#include "store/spend_file.hpp"
#include "store/unsettled_file.hpp"
#include "store/vesk_settings.hpp"
#include "store/vesk_state.hpp"
#include "store/voices.hpp"
#include "support/descriptor_limit.hpp"
#include "support/not_a_file.hpp"
#include "support/phrase.hpp"
#include "support/temp_dir.hpp"
#include "vesk/memory.hpp"

namespace dozez::store::data_files_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::write_text;

// What the loader does with a damaged file.
enum class Damaged {
  moved,   // moves it aside with a line naming why
  told,    // names why in its answer and leaves it
  passed,  // takes it as none and leaves it
};

struct DataFile {
  fs::path file;
  std::function<void(const fs::path&)> write;       // as the daemon writes it
  std::function<std::string(const fs::path&)> load;  // what the loader made of the data folder, in short
  std::string loaded;                                // of the file as written
  std::string damaged;                               // of a damaged one (its start, for `told`)
  Damaged handling;
  std::uint64_t cap = 0;  // when over 100 MB
};

std::function<void(const fs::path&)> text(std::string bytes) {
  return [bytes = std::move(bytes)](const fs::path& file) { write_text(file, bytes); };
}

// A log of one entry, as appends leave it.
void memory_log(const fs::path& file) {
  vesk::memory::MemoryLog log;
  const auto keys = vesk::memory::lane_keys(vesk::as_bytes("a lane secret of the test"));
  ASSERT_TRUE(append_to_memory(file.parent_path(), log, keys, vesk::SecretKey::generate(),
                               vesk::memory::MemoryKind::Conversation, vesk::as_bytes("hello"), 1));
}

std::vector<DataFile> data_files(const fs::path& data) {
  const fs::path home = data / "vesks" / "v";
  const auto or_none = [](bool read, std::string what) { return read ? what : std::string("none"); };
  PersistState state;
  state.name = "Ada";
  StoredSettings settings;
  settings.model = "m1";
  return {
      {home / kStateFile, text(state_text(state)),
       [home](const fs::path&) { return load_state(home).name.value_or("none"); }, "Ada", "none", Damaged::moved},
      {home / kSettingsFile, text(settings_text(settings)),
       [home, or_none](const fs::path&) {
         const auto s = load_settings(home);
         return or_none(s.has_value(), s ? s->model : "");
       },
       "m1", "none", Damaged::moved},
      {home / kSpendFile, text(R"({"day":5,"spentToday":7})"),
       [home](const fs::path&) {
         const auto s = load_spend(home);
         return s ? std::to_string(s->spent_today) : "unreadable";
       },
       "7", "unreadable", Damaged::moved},
      {home / kUnsettledFile, text(R"({"payments":[],"recordLost":true})"),
       [home](const fs::path&) {
         const auto u = load_unsettled(home);
         return u ? (u->record_lost ? "record lost" : "kept") : "unreadable";
       },
       "record lost", "unreadable", Damaged::moved},
      {home / kOwedScansFile, text(R"({"owed":[{"address":"a","scanned":false,"found":[]}]})"),
       [home](const fs::path&) {
         const auto o = load_owed_scans(home / kOwedScansFile);
         return o ? std::to_string(o->size()) + " owed" : "unreadable";
       },
       "1 owed", "unreadable", Damaged::moved},
      {home / kMemoryFile, memory_log,
       [home](const fs::path&) { return std::to_string(load_memory(home).size()) + " entries"; }, "1 entries",
       "0 entries", Damaged::moved, kMemoryLimit},
      {home / kAvatarFile, text("data:image/png;base64,AA"),
       [home](const fs::path&) { return read_avatar(home).value_or("none"); }, "data:image/png;base64,AA", "none",
       Damaged::passed},
      // Moved aside by the next change (a voice forgotten that it does not list, one added).
      {home / kVoicesFolder / kVoiceManifest, text(R"([{"id":"1","name":"A","genesis":false}])"),
       [home](const fs::path&) {
         (void)forget_voice(home, "2");
         (void)add_voice(home, "B", "RIFF", false);
         return std::to_string(list_voices(home).size()) + " voices";
       },
       "2 voices", "1 voices", Damaged::moved},
      {data / kRegistryFile, text(R"([{"id":"v","index":0}])"),
       [](const fs::path& d) {
         const auto rows = read_registry(d);
         return rows ? std::to_string(rows->size()) + " vesks" : rows.error();
       },
       "1 vesks", "vesks.json is ", Damaged::told},
      {graveyard_folder(data) / "x.json",
       text(R"({"id":"x","name":"Bo","eulogy":"e","lastWords":"l","deathTxid":"d","meltedAt":1})"),
       [](const fs::path& d) {
         const auto graves = list_graves(d);
         return std::to_string(graves.size()) + " graves";
       },
       "1 graves", "0 graves", Damaged::passed},
      {data / kKeystoreFile, text("sealed"),
       [or_none](const fs::path& d) {
         const auto bytes = read_keystore(d);
         return or_none(bytes.has_value(), bytes ? std::to_string(bytes->size()) + " bytes" : "");
       },
       "6 bytes", "none", Damaged::passed},
      {data / kLegacyPhraseFile, text(testing::kTestPhrase),
       [or_none](const fs::path& d) { return or_none(read_legacy_phrase(d).has_value(), "a phrase"); }, "a phrase",
       "none", Damaged::passed},
      {data / kLegacyOracleFile, text(std::string(32, '\x01')),
       [or_none](const fs::path& d) { return or_none(read_legacy_oracle(d).has_value(), "a key"); }, "a key", "none",
       Damaged::passed},
      // Moved aside by the next change.
      {daemon_json::path(data), text(R"({"owner":{"name":"o"}})"),
       [or_none](const fs::path& d) {
         (void)daemon_json::modify(d, [](nlohmann::json&) { return std::expected<void, std::string>(); });
         const auto owner = daemon_json::read_section(d, "owner");
         return or_none(owner.has_value(), owner ? owner->dump() : "");
       },
       R"({"name":"o"})", "none", Damaged::moved},
      {data / chain::kSimLedgerFile, text(R"({"counter":3,"opened":[],"coins":[],"held":[],"transactions":[]})"),
       [](const fs::path& d) { return std::to_string(chain::load_sim_ledger(d)->counter.load()) + " funded"; },
       "3 funded", "0 funded", Damaged::moved},
      {data / mining::kStatsFile, text(R"({"tickets":4})"),
       [](const fs::path& d) { return std::to_string(mining::load_stats(d).tickets) + " tickets"; }, "4 tickets",
       "0 tickets", Damaged::passed},
      {sidecar::record_path(sidecar::log_path(data, sidecar::SidecarLane::tts)),
       text(R"({"pid":5,"daemon":6,"mark":"m"})"),
       [or_none](const fs::path& d) {
         const auto record = sidecar::read_record(sidecar::log_path(d, sidecar::SidecarLane::tts));
         return or_none(record.has_value(), record ? "pid " + std::to_string(record->pid) : "");
       },
       "pid 5", "none", Damaged::passed},
  };
}

TEST(DataFiles, WhatIsNoFileInTheirPlaceIsTakenAsDamagedWithoutWaiting) {
  const std::size_t count = data_files(fs::path("data")).size();
  for (std::size_t i = 0; i < count; ++i) {
    for (const testing::NotAFile& kind : testing::not_files(data_files(fs::path("data"))[i].cap)) {
      testing::TempDir dir;
      const fs::path data = dir / "data";
      const DataFile c = data_files(data)[i];
      const std::string name = c.file.filename().string();
      SCOPED_TRACE(name + " as " + kind.what);
      fs::create_directories(c.file.parent_path());
      kind.put(c.file);

      std::string loaded;
      ::testing::internal::CaptureStderr();
      {
        testing::FifoWatch watch(c.file);
        loaded = c.load(data);
        EXPECT_FALSE(watch.waited()) << "the read waited on the FIFO";
      }
      const std::string err = ::testing::internal::GetCapturedStderr();

      switch (c.handling) {
        case Damaged::moved:
          EXPECT_EQ(loaded, c.damaged);
          EXPECT_THAT(err, HasSubstr("dozez: " + name + " " + kind.why));
          EXPECT_THAT(err, HasSubstr(" — preserving as " + name + ".damaged"));
          EXPECT_TRUE(entry_exists(c.file.parent_path() / (name + ".damaged")));
          break;
        case Damaged::told:
          EXPECT_THAT(loaded, ::testing::StartsWith(c.damaged));
          EXPECT_THAT(loaded, HasSubstr(kind.why));
          EXPECT_TRUE(entry_exists(c.file));
          break;
        case Damaged::passed:
          EXPECT_EQ(loaded, c.damaged);
          EXPECT_TRUE(entry_exists(c.file));
          break;
      }
    }
  }
}

TEST(DataFiles, EachReadsAsTheDaemonWritesIt) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  for (const DataFile& c : data_files(data)) {
    SCOPED_TRACE(c.file.filename().string());
    fs::create_directories(c.file.parent_path());
    c.write(c.file);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.load(data), c.loaded);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr(c.file.filename().string())));
  }
}

// Short of descriptors, no loader can read its file, and none is at fault: each leaves it as it
// is, set aside nor written over (a change that needs it fails), and reads it as before once
// descriptors are back.
TEST(DataFiles, ShortOfDescriptorsEachLeavesItsFileAsItIsForTheNextRead) {
  const std::size_t count = data_files(fs::path("data")).size();
  for (std::size_t i = 0; i < count; ++i) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const DataFile c = data_files(data)[i];
    const std::string name = c.file.filename().string();
    SCOPED_TRACE(name);
    fs::create_directories(c.file.parent_path());
    c.write(c.file);
    const std::string bytes = testing::read_text(c.file);

    ::testing::internal::CaptureStderr();
    {
      testing::DescriptorLimit limit;
      ASSERT_TRUE(limit.leave_none());
      // The key files' readers throw the shortage for the request to answer 503.
      try {
        (void)c.load(data);
      } catch (const std::system_error& e) {
        EXPECT_TRUE(shortage(e.code())) << e.what();
      }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("preserving")));
    EXPECT_THAT(err, Not(HasSubstr("damaged")));
    EXPECT_FALSE(entry_exists(c.file.parent_path() / (name + ".damaged")));
    EXPECT_EQ(testing::read_text(c.file), bytes);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.load(data), c.loaded);
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace dozez::store::data_files_test
