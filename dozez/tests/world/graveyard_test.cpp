// The graveyard beside the data directory: where it lies, burying and listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/graveyard.hpp"
#include "support/temp_dir.hpp"

namespace dozez::store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Graveyard, LiesBesideTheDataDirectory) {
  // A trailing slash adds no component, so "data" and "data/" share one graveyard. The root has
  // nothing beside it, and there the result is the bare relative name.
  EXPECT_EQ(graveyard_folder("data"), fs::path("graveyard"));
  EXPECT_EQ(graveyard_folder("data/"), fs::path("graveyard"));
  EXPECT_EQ(graveyard_folder("/srv/dozez/data"), fs::path("/srv/dozez/graveyard"));
  EXPECT_EQ(graveyard_folder("srv/data/"), fs::path("srv/graveyard"));
  EXPECT_EQ(graveyard_folder("/data"), fs::path("/graveyard"));
  EXPECT_EQ(graveyard_folder("/"), fs::path("graveyard"));
}

class Graves : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path yard() const { return dir_.path() / "graveyard"; }
  // Fills the fields by position, so id and time are the only things that vary between records.
  // The missing birth txid is the case that must be written as null.
  static GraveRecord record(std::string id, std::uint64_t melted_at) {
    return {std::move(id),        "Ada",    "she was kind", "goodbye", std::nullopt,
            std::string(64, 'd'), melted_at};
  }
  static std::vector<std::string> ids(const std::vector<GraveRecord>& graves) {
    std::vector<std::string> out;
    for (const auto& g : graves) out.push_back(g.id);
    return out;
  }

  TempDir dir_;
};

TEST_F(Graves, BuriesTheRecordAndTheEpitaphInTheirWrittenForm) {
  bury(data(), record("aaaa0001", 1700000000), "Here lies Ada.\n");
  // Compared byte for byte, so key order, the two-space indent and the absence of a final newline
  // are all part of the format.
  EXPECT_EQ(read_text(yard() / "aaaa0001.json"),
            "{\n"
            "  \"id\": \"aaaa0001\",\n"
            "  \"name\": \"Ada\",\n"
            "  \"eulogy\": \"she was kind\",\n"
            "  \"lastWords\": \"goodbye\",\n"
            "  \"birthTxid\": null,\n"
            "  \"deathTxid\": \"" +
                std::string(64, 'd') +
                "\",\n"
                "  \"meltedAt\": 1700000000\n"
                "}");
  EXPECT_EQ(read_text(yard() / "aaaa0001.txt"), "Here lies Ada.\n");
  EXPECT_THAT(list_graves(data()), ElementsAre(record("aaaa0001", 1700000000)));
  EXPECT_TRUE(has_grave(data(), "aaaa0001"));
  EXPECT_FALSE(has_grave(data(), "aaaa0002"));

  // A second burial of the same id replaces both files.
  auto again = record("aaaa0001", 5);
  // The second record also has the earlier time, 5 against 1700000000, so the last burial wins and
  // not the newest record.
  again.birth_txid = std::string(64, 'b');
  bury(data(), again, "Twice.");
  EXPECT_THAT(list_graves(data()), ElementsAre(again));
  EXPECT_EQ(read_text(yard() / "aaaa0001.txt"), "Twice.");
}

TEST_F(Graves, ListsNewestFirst) {
  // Times run 100, 300, 200, so neither the order of burial nor the order of ids could pass for
  // newest first.
  bury(data(), record("aaaa0001", 100), "");
  bury(data(), record("aaaa0002", 300), "");
  bury(data(), record("aaaa0003", 200), "");
  EXPECT_THAT(ids(list_graves(data())), ElementsAre("aaaa0002", "aaaa0003", "aaaa0001"));
}

TEST_F(Graves, LeavesOutWhatIsNotARecord) {
  EXPECT_THAT(list_graves(data()), IsEmpty());  // no graveyard yet
  // A folder is passed over even when its name ends in .json.
  fs::create_directories(yard() / "folder.json");
  write_text(yard() / "a.txt", "epitaph");
  // The content is a complete record, so the upper-case extension alone keeps it out.
  write_text(yard() / "b.JSON",
             R"({"id":"b","name":"","eulogy":"","lastWords":"","deathTxid":"","meltedAt":1})");
  // Here meltedAt is absent; in e.json it is -1, which the unsigned field cannot hold. Both
  // records are dropped rather than listed with a made-up time.
  write_text(yard() / "c.json",
             R"({"id":"c","name":"","eulogy":"","lastWords":"","deathTxid":""})");
  write_text(yard() / "d.json", "{ not json");
  write_text(yard() / "e.json",
             R"({"id":"e","name":"","eulogy":"","lastWords":"","deathTxid":"","meltedAt":-1})");
  // The one file that counts: keys may come in any order, an unknown key is ignored, and a missing
  // birthTxid reads as none.
  write_text(
      yard() / "f.json",
      R"({"meltedAt":7,"deathTxid":"x","lastWords":"","eulogy":"","name":"F","id":"f","extra":1})");
  const auto graves = list_graves(data());
  ASSERT_EQ(graves.size(), 1u);
  EXPECT_EQ(graves[0].id, "f");
  EXPECT_EQ(graves[0].birth_txid, std::nullopt);
  EXPECT_EQ(graves[0].melted_at, 7u);
}

TEST_F(Graves, AnIdThatIsNoFileNameWritesNothing) {
  // Joined to the graveyard, this id would climb out of it to escape.json in the temporary folder,
  // which is the path checked below.
  bury(data(), record("../escape", 1), "x");
  bury(data(), record("", 1), "x");
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.json"));
  EXPECT_THAT(list_graves(data()), IsEmpty());
}

}  // namespace
}  // namespace dozez::store
