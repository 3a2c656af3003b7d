/*
 * Checks how the list of Vesk rows is kept in vesks.json and how rows are filtered. Reading comes
 * in two forms: load_registry gives an empty list when the file is damaged, while read_registry
 * returns the reason, and both take a missing file as empty. save_registry replaces the whole
 * list, and update_registry hands the present rows to a callback that decides whether they are
 * written back. Both writers refuse to touch a damaged file. The tests that use the disk each
 * start from a fresh temporary folder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/files.hpp"
#include "store/registry.hpp"
#include "support/temp_dir.hpp"

using namespace dozez::store;
using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::write_text;

namespace {
// The two rows cover both ends of the 32-bit index, 0 and 4294967295, and both values of the flag.
const std::vector<VeskEntry> kRows = {{"3fa8c21b", 0, true}, {"0b1c2d3e", 4294967295u, false}};
// The exact bytes expected on disk: two-space indent, the keys in alphabetical order and no
// newline at the end.
const char* kRowsText =
    "[\n"
    "  {\n"
    "    \"id\": \"3fa8c21b\",\n"
    "    \"index\": 0,\n"
    "    \"legacy_oracle\": true\n"
    "  },\n"
    "  {\n"
    "    \"id\": \"0b1c2d3e\",\n"
    "    \"index\": 4294967295,\n"
    "    \"legacy_oracle\": false\n"
    "  }\n"
    "]";
}  // namespace

TEST(Registry, WritesTheGoldenForm) {
  TempDir data;
  ASSERT_TRUE(save_registry(data.path(), kRows));
  EXPECT_EQ(read_text(data / "vesks.json"), kRowsText);
  // Saving an empty list over the two rows leaves "[]": a save never merges with what was there.
  ASSERT_TRUE(save_registry(data.path(), {}));
  EXPECT_EQ(read_text(data / "vesks.json"), "[]");
}

TEST(Registry, RoundTripsAndAcceptsAnyKeyOrder) {
  TempDir data;
  ASSERT_TRUE(save_registry(data.path(), kRows));
  EXPECT_EQ(load_registry(data.path()), kRows);

  // An unknown key is passed over and a missing legacy_oracle reads as false; id and index have no
  // such default.
  write_text(data / "vesks.json",
             R"([{"legacy_oracle": true, "extra": 1, "index": 2, "id": "a"}, {"index": 3, "id": "b"}])");
  const std::vector<VeskEntry> want = {{"a", 2, true}, {"b", 3, false}};
  EXPECT_EQ(load_registry(data.path()), want);
}

TEST(Registry, MissingFileIsEmptyAndStaysMissing) {
  TempDir data;
  EXPECT_TRUE(load_registry(data.path()).empty());
  auto rows = read_registry(data.path());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(entry_exists(data / "vesks.json"));
}

// One bad row makes the whole registry unusable: it lists as empty, and nothing that writes the
// registry may replace it, or every Vesk in it would lose its row.
TEST(Registry, DamagedFileListsEmptyButIsNeverOverwritten) {
  // 4294967296 is one past the largest index. A null legacy_oracle is damage although leaving the
  // key out is allowed, and so is a key given twice in one row.
  const char* damaged[] = {
      R"([{"id": "a", "index": 0}, {"id": "b"}])",
      R"([{"id": "a", "index": -1}])",
      R"([{"id": "a", "index": 4294967296}])",
      R"([{"id": "a", "id": "b", "index": 1}])",
      R"([{"id": "a", "index": 1, "legacy_oracle": null}])",
      R"([{"id": "a", "index": 1}] trailing)",
      R"({"id": "a", "index": 1})",
      "[{\"id\": \"a\", \"ind",
  };
  for (const char* text : damaged) {
    TempDir data;
    write_text(data / "vesks.json", text);
    EXPECT_TRUE(load_registry(data.path()).empty()) << text;
    auto strict = read_registry(data.path());
    ASSERT_FALSE(strict) << text;
    EXPECT_TRUE(strict.error().starts_with("vesks.json is damaged: ")) << strict.error();

    ::testing::internal::CaptureStderr();
    auto saved = save_registry(data.path(), {{"new", 0, false}});
    // The callback itself would succeed, so a failed update can come only from the state of the
    // file.
    auto updated = update_registry(data.path(), [](std::vector<VeskEntry>& rows) {
      rows.push_back({"new", 1, false});
      return std::expected<bool, std::string>(true);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved) << text;
    EXPECT_FALSE(updated) << text;
    EXPECT_EQ(read_text(data / "vesks.json"), text);
    EXPECT_TRUE(err.starts_with("dozez: vesks.json is damaged: ")) << err;
    EXPECT_NE(err.find(" — left untouched\n"), std::string::npos) << err;
  }
}

TEST(Registry, DamageMessageNamesTheRowKeyAndPlace) {
  TempDir data;
  write_text(data / "vesks.json", "[\n  {\"id\": \"a\", \"index\": 0},\n  {\"id\": \"b\"}\n]");
  EXPECT_EQ(read_registry(data.path()).error(),
            "vesks.json is damaged: missing field `[1].index` at line 3 column 13");
}

TEST(Registry, UpdateThatDeclinesWritesNothing) {
  TempDir data;
  // A callback that returns false ends the update as a success without a write, so not even an
  // empty file appears.
  auto r = update_registry(data.path(), [](std::vector<VeskEntry>&) {
    return std::expected<bool, std::string>(false);
  });
  ASSERT_TRUE(r);
  EXPECT_FALSE(entry_exists(data / "vesks.json"));
  // The row is pushed before the refusal: the error reaches the caller unchanged and the altered
  // rows are dropped.
  auto refused = update_registry(data.path(), [](std::vector<VeskEntry>& rows) {
    rows.push_back({"x", 0, false});
    return std::expected<bool, std::string>(std::unexpected("id taken"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "id taken");
  EXPECT_FALSE(entry_exists(data / "vesks.json"));
}

TEST(Registry, ConcurrentAppendsAllLand) {
  TempDir data;
  constexpr int kPerThread = 40;
  auto append = [&](char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      // Each update must read, change and write as one step against the other thread. Were both to
      // start from the same rows, the later write would drop the other's row and fewer than 80
      // would remain.
      auto r = update_registry(data.path(), [&](std::vector<VeskEntry>& rows) {
        rows.push_back({std::string(1, tag) + std::to_string(i), static_cast<std::uint32_t>(i), false});
        return std::expected<bool, std::string>(true);
      });
      ASSERT_TRUE(r) << r.error();
    }
  };
  std::thread a(append, 'a'), b(append, 'b');
  a.join();
  b.join();
  EXPECT_EQ(load_registry(data.path()).size(), 2u * kPerThread);
}

TEST(Registry, WithoutEntryDropsEveryMatchKeepingOrder) {
  const std::vector<VeskEntry> rows = {{"a", 0, false}, {"b", 1, false}, {"a", 2, false}, {"c", 3, false}};
  const std::vector<VeskEntry> want = {{"b", 1, false}, {"c", 3, false}};
  EXPECT_EQ(without_entry(rows, "a"), want);
  EXPECT_EQ(without_entry(rows, "zz"), rows);
}

TEST(Registry, ExistingEntriesKeepsRowsWithAFolder) {
  TempDir data;
  fs::create_directories(data / "vesks" / "b");
  write_text(data / "vesks" / "c", "a file counts as an entry");
  fs::create_directories(data / "outside");
  // Only "a" has nothing under vesks. "../outside" would lead from vesks to a folder that does
  // exist, so finding something at the joined path is not enough to keep a row.
  const std::vector<VeskEntry> rows = {
      {"a", 0, false}, {"b", 1, false}, {"c", 2, false}, {"../outside", 3, false}};
  const std::vector<VeskEntry> want = {{"b", 1, false}, {"c", 2, false}};
  EXPECT_EQ(existing_entries(data.path(), rows), want);
}
