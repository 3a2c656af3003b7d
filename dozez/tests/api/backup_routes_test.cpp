// GET /v1/backup, PUT /v1/backup/mirror and POST /v1/backup/mirror/sync over a real connection,
// with a mirror of the test's own over its temporary data directory.
#include <gmock/gmock.h>

#include "api_fixture.hpp"
#include "mirror/mirror.hpp"
#include "settings/daemon_json.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::write_text;

// Serves the API with a mirror that belongs to the fixture. The base's set-up builds the router
// from `api_options()`, and the routes then reach `mirror_` by reference, so the figures one
// request leaves are what the next one reports.
class BackupRoutes : public ApiTest {
 protected:
  ApiOptions api_options() override {
    // Starting from `options()` keeps the cheap keystore costs.
    ApiOptions o = options();
    o.mirror = [this]() -> mirror::MirrorState& { return mirror_; };
    return o;
  }

  fs::path target() const { return root_ / "backup"; }

  // Building the body with the JSON library escapes the tab and spaces that some tests put around
  // the folder.
  Reply put_dir(const std::string& dir) {
    return connect().request("PUT", "/v1/backup/mirror", {{"Content-Type", "application/json"}},
                             nlohmann::json{{"dir", dir}}.dump());
  }
  Reply sync() { return post_json("/v1/backup/mirror/sync", ""); }

  // Only for JSON answers: parsing throws on the plain text of a 400, so refusals are compared as
  // raw text.
  static nlohmann::json body(const Reply& r) { return nlohmann::json::parse(r.body); }

  mirror::MirrorState mirror_{data()};
};

TEST_F(BackupRoutes, StartUpStatusHasEveryKeyInByteOrder) {
  const Reply r = get("/v1/backup");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Before the first pass the time is null while the counts are 0, which tells "never ran" from
  // "ran and copied nothing".
  EXPECT_EQ(r.body,
            R"({"mirror":{"dir":null,"error":null,"lastCopied":0,"lastSyncUnix":null,"totalCopied":0}})");
}

TEST_F(BackupRoutes, PutStoresTheTrimmedFolderAndRunsAPass) {
  write_text(data() / "vesks.json", "[]");
  const Reply r = put_dir("  " + target().string() + "\t");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(daemon_json::read_section(data(), "mirrorDir"), nlohmann::json(target().string()));
  const auto b = body(r);
  // The count is 2 only because the folder is stored before the pass runs, which puts
  // `daemon.json` among the files to copy.
  EXPECT_EQ(b["copied"], 2);  // vesks.json and daemon.json
  EXPECT_EQ(b["mirror"]["dir"], target().string());
  EXPECT_EQ(b["mirror"]["lastCopied"], 2);
  EXPECT_TRUE(b["mirror"]["lastSyncUnix"].is_number_unsigned());
  EXPECT_TRUE(fs::exists(target() / "data/vesks.json"));
  EXPECT_THAT(r.body, StartsWith(R"({"copied":2,"mirror":{"dir":)"));

  // Off again: nothing stored, no folder shown, the last figures kept.
  const Reply off = put_dir("   ");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(daemon_json::read_section(data(), "mirrorDir"), std::nullopt);
  const auto o = body(off);
  EXPECT_EQ(o["copied"], 0);
  EXPECT_TRUE(o["mirror"]["dir"].is_null());
  EXPECT_EQ(o["mirror"]["lastSyncUnix"], b["mirror"]["lastSyncUnix"]);
  EXPECT_EQ(o["mirror"]["lastCopied"], 2);
  EXPECT_EQ(o["mirror"]["totalCopied"], 2);
  EXPECT_TRUE(o["mirror"]["error"].is_null());
}

TEST_F(BackupRoutes, AFolderThatCannotBeCreatedAnswers200WithTheError) {
  // A plain file standing where a parent folder is needed makes creation fail whatever the user's
  // rights are.
  write_text(root_ / "plain-file", "x");
  const Reply r = put_dir((root_ / "plain-file/m").string());
  ASSERT_EQ(r.status, 200);
  const auto b = body(r);
  EXPECT_EQ(b["copied"], 0);
  // The path in the error ends in `data` because copies go into that subfolder of the chosen
  // folder.
  EXPECT_EQ(b["mirror"]["error"], "cannot create " + (root_ / "plain-file/m/data").string() + ": Not a directory");
}

TEST_F(BackupRoutes, RefusalsAre400AndRunNoPass) {
  write_text(data() / "daemon.json", "[1, 2]");
  const Reply array = put_dir(target().string());
  EXPECT_EQ(array.status, 400);
  EXPECT_EQ(array.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(array.body, "daemon.json is not an object");
  EXPECT_FALSE(fs::exists(target()));

  // With the array gone, the next refusal can only come from the folder itself.
  fs::remove(data() / "daemon.json");
  const Reply inside = put_dir((data() / "mirror").string());
  EXPECT_EQ(inside.status, 400);
  EXPECT_EQ(inside.body, "the mirror folder " + (data() / "mirror").string() + " lies inside the data directory");
  // The folder is checked before it is stored, so a refusal leaves no file behind.
  EXPECT_FALSE(fs::exists(data() / "daemon.json"));

  EXPECT_EQ(get("/v1/backup").body,
            R"({"mirror":{"dir":null,"error":null,"lastCopied":0,"lastSyncUnix":null,"totalCopied":0}})");
  EXPECT_EQ(put_dir("").status, 200);  // a blank folder needs no check
  EXPECT_EQ(connect().request("PUT", "/v1/backup/mirror", {{"Content-Type", "application/json"}}, "{}").status,
            422);
}

TEST_F(BackupRoutes, TwoSyncsInARowCopyOnceAndSyncWithoutAFolderCopiesNothing) {
  const auto none = body(sync());
  EXPECT_EQ(none["copied"], 0);
  EXPECT_TRUE(none["mirror"]["dir"].is_null());

  write_text(data() / "vesks.json", "[]");
  // Written straight to the file, not through PUT: a sync takes its folder from `daemon.json` at
  // the time it runs.
  write_text(data() / "daemon.json", R"({"mirrorDir": ")" + target().string() + R"("})");
  const auto first = body(sync());
  EXPECT_EQ(first["copied"], 2);
  const auto second = body(sync());
  EXPECT_EQ(second["copied"], 0);
  EXPECT_EQ(second["mirror"]["lastCopied"], 0);
  // `lastCopied` belongs to the latest pass and `totalCopied` adds up: 2 + 0 = 2.
  EXPECT_EQ(second["mirror"]["totalCopied"], 2);
  EXPECT_EQ(body(get("/v1/backup"))["mirror"], second["mirror"]);
}

}  // namespace
}  // namespace dozez::api::test
