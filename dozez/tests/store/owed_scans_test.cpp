// owed-scans.json keeps, beside an address's owed past, the blocks of it the node said it read:
// kept across a write and a read, taken as none in a file an older version wrote (its "asked"
// passed over), and a record of another shape takes the file as damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "store/owed_scans.hpp"
#include "support/temp_dir.hpp"

namespace dozez::store::owed_scans_test {
namespace {

const std::string kHash = std::string(48, '0') + "0000000000000063";

TEST(OwedScans, TheBlocksReadOfAnOwedPastAreKeptAndAnOlderFileReadsAsNoneRead) {
  const testing::TempDir folder;
  const auto file = folder.path() / kOwedScansFile;
  const OwedScan owed{"a", true, nlohmann::json::array(), true, PastRead{99, kHash}};
  const OwedScan scan_only{"b", false, nlohmann::json::array(), false, std::nullopt};
  ASSERT_TRUE(change_owed_scans(file, [&](OwedScans& o) { o = {owed, scan_only}; }));
  const auto read = load_owed_scans(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (OwedScans{owed, scan_only}));

  testing::write_text(file, R"({"owed": [{"address": "a", "asked": 1700000000, "found": [], "history": true,
                                          "scanned": true}]})");
  const auto older = load_owed_scans(file);
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, (OwedScans{OwedScan{"a", true, nlohmann::json::array(), true, std::nullopt}}));

  // Blocks read of a past no longer owed say nothing.
  testing::write_text(file, R"({"owed": [{"address": "a", "found": [], "read": {"hash": ")" + kHash +
                                R"(", "height": 99}, "scanned": false}]})");
  const auto unowed = load_owed_scans(file);
  ASSERT_TRUE(unowed);
  EXPECT_EQ(unowed->front().read, std::nullopt);
}

TEST(OwedScans, BlocksReadOfAnotherShapeTakeTheFileAsDamaged) {
  for (const char* read : {R"({"height": -1, "hash": "00"})", R"({"height": 5})", R"({"hash": "00"})", R"(7)"}) {
    SCOPED_TRACE(read);
    const testing::TempDir folder;
    const auto file = folder.path() / kOwedScansFile;
    testing::write_text(file, std::string(R"({"owed": [{"address": "a", "found": [], "history": true, "read": )") +
                                  read + R"(, "scanned": true}]})");
    ::testing::internal::CaptureStderr();
    const auto loaded = load_owed_scans(file);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("does not read"), std::string::npos);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().unread()) << "damaged, not unread";
    EXPECT_FALSE(std::filesystem::exists(file)) << "moved aside";
  }
}

}  // namespace
}  // namespace dozez::store::owed_scans_test
