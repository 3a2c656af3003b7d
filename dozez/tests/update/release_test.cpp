// The release check and the start of a self-update: the manifest fetch and its window, the status
// record, the refusals in order, and the release signature.
#include <gtest/gtest.h>

#include <functional>

#include "fakes/manual_clock.hpp"
#include "release_fixture.hpp"
#include "runtime/version.hpp"

namespace dozez::update::test {
namespace {

// One way for a check to go wrong. The error is compared as a prefix, since the text after "cannot
// reach the update manifest: " depends on the system.
struct FailedCheck {
  const char* name;
  std::function<void()> arrange;
  std::string error;  // how it begins
};

// One network blip must not empty `latest`: the last good manifest stays, and `error` says why
// the check failed until a later one succeeds.
TEST_F(ReleaseTest, AFailedCheckKeepsTheLastGoodManifestAndSaysWhy) {
  const FailedCheck cases[] = {
      {"an error page", [&] { serve_text("<html>busy</html>", 503); },
       "the update manifest answered 503 Service Unavailable"},
      {"a page that is no manifest", [&] { serve_text(R"({"version":"3.0"})"); },
       "the update manifest is unreadable: missing field `zipUrl`"},
      {"the server gone", [&] { server_.http().stop(); }, "cannot reach the update manifest: "},  // last: it stays gone
  };
  auto clock = std::make_shared<fakes::ManualClock>();
  clock_ = clock;
  for (const FailedCheck& c : cases) {
    SCOPED_TRACE(c.name);
    serve(signed_manifest());
    // A check is repeated once more than kCheckWindow has passed; at exactly the window it is not
    // yet due, hence the extra second. Without this step status() would answer from the kept
    // manifest and the case would test nothing.
    clock->advance(kCheckWindow + 1s);
    const UpdateInfo good = status();
    ASSERT_TRUE(good.available);
    EXPECT_EQ(good.error, std::nullopt);  // a good check clears the reason of the case before
    // The failure is arranged after a good check on the same job, so there is a manifest to keep.
    // The second advance makes the failing check due.
    c.arrange();
    clock->advance(kCheckWindow + 1s);
    const UpdateInfo info = status();
    ASSERT_TRUE(info.error);
    EXPECT_EQ(info.error->substr(0, c.error.size()), c.error) << *info.error;
    // Writing and parsing again checks the JSON a client receives and not just the fields of the
    // struct. The version, the notes, the size and even canSelfUpdate must all outlive the failed
    // check.
    const nlohmann::json shown = nlohmann::json::parse(info.to_json().dump());
    EXPECT_EQ(shown["latest"], kNewVersion);
    EXPECT_EQ(shown["notes"], "better");
    EXPECT_EQ(shown["available"], true);
    EXPECT_EQ(shown["canSelfUpdate"], true);
    EXPECT_EQ(shown["totalBytes"], archive_.size());
  }
  EXPECT_EQ(archive_fetches(), 0u);
}

// An install looks again when the kept manifest offers nothing: that look failing is said as
// such, not as "already on the latest version".
TEST_F(ReleaseTest, AnInstallWhoseFreshLookFailsSaysTheServerWasNotReached) {
  // The manual clock is not moved in this test, so the window is still open when install() runs.
  // The failing fetch therefore comes from the install itself, which looks again because the kept
  // manifest has the running version.
  auto clock = std::make_shared<fakes::ManualClock>();
  clock_ = clock;
  serve(signed_manifest(std::string(kVersion)));
  ASSERT_FALSE(status().available);
  server_.http().stop();
  EXPECT_EQ(install().error(), "cannot reach the update manifest — check the connection and try again");
  const UpdateInfo info = status();
  EXPECT_EQ(info.latest, kVersion);  // still kept
  EXPECT_TRUE(info.error);
  EXPECT_EQ(archive_fetches(), 0u);
}

// The counterpart of the test with a good manifest: each case has a new job, and the failure is
// arranged before its first check. SetUp has put a good manifest on the server, but it is never
// fetched here.
TEST_F(ReleaseTest, ACheckThatNeverSucceededShowsNothingAndRefusesTheInstall) {
  const FailedCheck cases[] = {
      {"an error page", [&] { serve_text("<html>busy</html>", 503); },
       "the update manifest answered 503 Service Unavailable"},
      {"the server gone", [&] { server_.http().stop(); }, "cannot reach the update manifest: "},  // last
  };
  auto clock = std::make_shared<fakes::ManualClock>();
  clock_ = clock;
  for (const FailedCheck& c : cases) {
    SCOPED_TRACE(c.name);
    job_ = std::make_shared<UpdateJob>();
    c.arrange();
    clock->advance(kCheckWindow + 1s);
    const UpdateInfo info = status();
    ASSERT_TRUE(info.error);
    EXPECT_EQ(info.error->substr(0, c.error.size()), c.error) << *info.error;
    const nlohmann::json shown = nlohmann::json::parse(info.to_json().dump());
    // "latest" is present in the JSON as null rather than left out, so a client can read the key
    // without testing for it.
    EXPECT_EQ(shown["latest"], nullptr);
    EXPECT_EQ(shown["available"], false);
    EXPECT_EQ(shown["canSelfUpdate"], false);
    EXPECT_EQ(install().error(), "cannot reach the update manifest — check the connection and try again");
    EXPECT_EQ(archive_fetches(), 0u);
  }
}

TEST_F(ReleaseTest, OnlyANewerVersionIsOfferedOrInstalled) {
  // The running version is 2.0.0-beta.11.
  struct Case {
    std::string version;
    bool newer;
  };
  // The order is that of semantic versions. Numeric parts compare as numbers, so beta.9 is older
  // than beta.11 and 10.0.0 newer than 2.0.0. A pre-release comes before its release, build data
  // after "+" does not count, and a further part makes beta.11.1 newer than beta.11. Text that is
  // no version is not newer.
  const Case cases[] = {
      {"1.9.0", false},          {"2.0.0-beta.10", false}, {"2.0.0-beta.11", false},
      {"2.0.0-beta.11+rebuilt", false}, {"2.0.0-alpha.99", false}, {"2.0.0-beta.9", false},
      {"2.0.0-beta.12", true},   {"2.0.0-rc.1", true},     {"2.0.0", true},
      {"2.0.1", true},           {"10.0.0", true},         {"2.0.0-beta.11.1", true},
      {"not a version", false},  {"", false},              {"2..0", false},
  };
  auto clock = std::make_shared<fakes::ManualClock>();
  clock_ = clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A new job drops the manifest of the case before, so a failed fetch cannot pass for this
    // case's answer.
    job_ = std::make_shared<UpdateJob>();
    serve(signed_manifest(c.version));
    clock->advance(kCheckWindow + 1s);
    const UpdateInfo info = status();
    // The served text is shown as it stands, even when it is empty or no version; it just does not
    // count as an offer.
    EXPECT_EQ(info.latest, c.version);
    EXPECT_EQ(info.available, c.newer);
    EXPECT_EQ(info.can_self_update, c.newer);
    if (!c.newer) {
      // A signed older release, replayed, is refused before anything is downloaded.
      EXPECT_EQ(install().error(), "already on the latest version");
      EXPECT_EQ(archive_fetches(), 0u);
    }
  }
}

TEST_F(ReleaseTest, WhatAManifestShows) {
  serve(signed_manifest("2.0.1"));
  UpdateInfo info = status();
  EXPECT_EQ(info.latest, "2.0.1");
  EXPECT_TRUE(info.available);
  EXPECT_TRUE(info.can_self_update);
  EXPECT_EQ(info.notes, "better");
  EXPECT_EQ(info.total_bytes, archive_.size());
  // Several fields are read, but they all come from one status() call and one fetch.
  EXPECT_EQ(manifest_fetches(), 1u);
}

TEST_F(ReleaseTest, ManifestReadingTable) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    // The field also decides what else is compared: installer_required and notes are checked just
    // in the rows that have a latest version, so their values in the refused rows are fillers.
    std::optional<std::string> latest;  // nothing: refused, and nothing is shown
    bool installer_required;
    std::string notes;
  };
  // The first row carries a real digest and others simply "a". Reading a manifest does not judge
  // the digest, and no install is started here.
  const std::string sha = sha256_hex(archive_);
  // Missing or null notes read as empty text, unknown keys are ignored, and a body that is a
  // manifest is accepted even with status 404. A repeated key is refused, although a plain
  // nlohmann parse would quietly keep the last value, here 3.5.
  const Case cases[] = {
      {"no installerRequired, no notes", R"({"version":"3.0","zipUrl":"https://x/z","zipSha256":")" + sha +
                                             R"(","zipBytes":5})",
       200, "3.0", false, ""},
      {"extra keys and null notes", R"({"version":"3.1","zipUrl":"https://x/z","zipSha256":"a","zipBytes":5,"notes":null,"x":[1]})",
       200, "3.1", false, ""},
      {"a 404 whose body is a manifest", R"({"version":"3.2","zipUrl":"https://x/z","zipSha256":"a","zipBytes":5,"installerRequired":true})",
       404, "3.2", true, ""},
      {"no zipBytes", R"({"version":"3.3","zipUrl":"https://x/z","zipSha256":"a"})", 200, std::nullopt, true, ""},
      {"a key twice", R"({"version":"3.4","version":"3.5","zipUrl":"https://x/z","zipSha256":"a","zipBytes":5})", 200,
       std::nullopt, true, ""},
      {"not JSON", "<html>", 200, std::nullopt, true, ""},
  };
  auto clock = std::make_shared<fakes::ManualClock>();
  clock_ = clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_ = std::make_shared<UpdateJob>();  // a failed read would otherwise show the case before
    serve_text(c.body, c.status);
    clock->advance(kCheckWindow + 1s);
    const UpdateInfo info = status();
    EXPECT_EQ(info.latest, c.latest);
    // A refused body must leave a reason, and an accepted one must leave none.
    EXPECT_EQ(info.error.has_value(), !c.latest);
    if (c.latest) {
      EXPECT_EQ(info.installer_required, c.installer_required);
      EXPECT_EQ(info.notes, c.notes);
    }
  }
}

// With a window of 1200 s the checks fall at 0, 10, 20 and 21 minutes. The first fetches, the
// second and third use the kept answer, and the fourth fetches again, which gives the counts 1, 1
// and 2.
TEST_F(ReleaseTest, OneFetchInTwentyMinutes) {
  auto clock = std::make_shared<fakes::ManualClock>();
  clock_ = clock;
  status();
  clock->advance(10min);
  status();
  EXPECT_EQ(manifest_fetches(), 1u);
  clock->advance(10min);  // exactly 1200 s: not yet due
  status();
  EXPECT_EQ(manifest_fetches(), 1u);
  clock->advance(1min);
  status();
  EXPECT_EQ(manifest_fetches(), 2u);
}

TEST_F(ReleaseTest, TheRunningVersionIsFetchedAgainOnInstall) {
  serve(signed_manifest(std::string(kVersion)));
  EXPECT_FALSE(status().available);
  EXPECT_EQ(install().error(), "already on the latest version");
  // One fetch is from status() and one from install(). The window has not passed between them, so
  // the second shows that an install with nothing to offer does not rely on the kept manifest.
  EXPECT_EQ(manifest_fetches(), 2u);
  EXPECT_EQ(archive_fetches(), 0u);
}

TEST_F(ReleaseTest, RefusalsBeforeAnythingIsDownloaded) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refusal;
  };
  // In each row the newer version is still reported as available; it is just not installable from
  // here. An empty VESKS_NO_UPDATE and one that is not valid text both count as set, since its
  // presence decides and not its value.
  const Case cases[] = {
      {"installer required",
       [&] {
         Manifest m = manifest_for();
         m.installer_required = true;
         // Signed after the flag is changed, so that the refusal can come from the installer rule
         // and not from the signature.
         m.zip_sig = sign(m, key_);
         serve(manifest_json(m));
       },
       "this update needs the installer — download it from vesks.app"},
      {"VESKS_NO_UPDATE empty", [] { ::setenv("VESKS_NO_UPDATE", "", 1); },
       "self-update only runs in the installed app"},
      {"VESKS_NO_UPDATE not text", [] { ::setenv("VESKS_NO_UPDATE", "\xff", 1); },
       "self-update only runs in the installed app"},
      {"no core launcher", [&] { fs::remove(app() / "launch-vesks-core.sh"); },
       "self-update only runs in the installed app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_ = std::make_shared<UpdateJob>();
    // Every case starts from a manifest that could be installed, a whole installation and no
    // variable. Its arrange step then spoils one thing, so the refusal has a single cause.
    serve(signed_manifest());
    testing::write_text(app() / "launch-vesks-core.sh", "#!/bin/sh\n");
    ::unsetenv("VESKS_NO_UPDATE");
    c.arrange();
    const UpdateInfo info = status();
    EXPECT_TRUE(info.available);
    EXPECT_FALSE(info.can_self_update);
    EXPECT_EQ(install().error(), c.refusal);
    // A refusal is an answer to the caller and not a failed update: the record stays at none and
    // does not move to error.
    EXPECT_EQ(record().state, UpdateState::none);
  }
  ::unsetenv("VESKS_NO_UPDATE");
  EXPECT_EQ(archive_fetches(), 0u);
}

// Signs manifests in good and bad ways and expects both the status and the install to agree with
// the signature. The archive must not be fetched for a bad one, so the signature is judged before
// the download.
TEST_F(ReleaseTest, TheReleaseSignature) {
  const vesk::SecretKey stranger = vesk::SecretKey::generate();
  // ECDSA's equation holds for both s and n - s, so this twin would pass a verifier that does not
  // insist on the low half. It is built by hand from an existing signature, without the key.
  auto high_s_twin = [](const std::string& sig_hex) {
    // (r, n - s): the same signature with a high S, refused by verification.
    auto der = *vesk::hex::decode(sig_hex);
    auto rs = *vesk::parse_der_signature(der);
    static const unsigned char n[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                        0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
    unsigned char s[32];
    // Subtraction by hand from the last byte to the first, as the numbers are big-endian; s begins
    // at byte 32 of rs. For a column with n = 0x41 and s = 0x50, d is 65 - 80 = -15, so 241 is
    // stored and 1 is borrowed from the next column. Since s is less than n, nothing is left to
    // borrow at the end.
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int d = n[i] - rs[32 + i] - borrow;
      borrow = d < 0;
      s[i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
    }
    // DER wants the shortest form of a positive integer. Leading zeros go, except one before a
    // byte with its top bit set, which would otherwise read as negative: 00 7F becomes 7F, while
    // 80 becomes 00 80. Wrong padding here could get the twin refused for its encoding instead of
    // its high S.
    auto int_der = [](const unsigned char* v) {
      std::vector<unsigned char> out(v, v + 32);
      while (out.size() > 1 && out[0] == 0 && !(out[1] & 0x80)) out.erase(out.begin());
      if (out[0] & 0x80) out.insert(out.begin(), 0);
      // Both bytes go in at the front, so the length is inserted first and the tag 0x02 after it
      // ends up before it.
      out.insert(out.begin(), static_cast<unsigned char>(out.size()));
      out.insert(out.begin(), 0x02);
      return out;
    };
    auto r_der = int_der(rs.data());
    auto s_der = int_der(s);
    // One length byte is enough: each integer takes at most 33 bytes plus tag and length, so the
    // two make at most 70, below the 128 at which DER needs a longer length.
    std::vector<unsigned char> sig{0x30, static_cast<unsigned char>(r_der.size() + s_der.size())};
    sig.insert(sig.end(), r_der.begin(), r_der.end());
    sig.insert(sig.end(), s_der.begin(), s_der.end());
    return vesk::hex::encode(vesk::ByteView(sig.data(), sig.size()));
  };
  struct Case {
    const char* name;
    std::function<void(Manifest&)> sign_it;
    bool good;
  };
  // In the rows "over another ..." the served manifest keeps its true values and the signature is
  // made over a copy with one field changed. Their refusal shows that the version, the digest and
  // the size are each bound by the signature.
  const Case cases[] = {
      {"signed by the release key", [&](Manifest& m) { m.zip_sig = sign(m, key_); }, true},
      {"no zipSig", [](Manifest&) {}, false},
      {"another key", [&](Manifest& m) { m.zip_sig = sign(m, stranger); }, false},
      {"over another version",
       [&](Manifest& m) {
         Manifest other = m;
         other.version = "9.9.9";
         m.zip_sig = sign(other, key_);
       },
       false},
      {"over another digest",
       [&](Manifest& m) {
         Manifest other = m;
         other.zip_sha256 = std::string(64, '0');
         m.zip_sig = sign(other, key_);
       },
       false},
      {"over another size",
       [&](Manifest& m) {
         Manifest other = m;
         other.zip_bytes += 1;
         m.zip_sig = sign(other, key_);
       },
       false},
      {"the high-S twin", [&](Manifest& m) { m.zip_sig = high_s_twin(sign(m, key_)); }, false},
      {"not hex", [](Manifest& m) { m.zip_sig = "zz"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new job has no earlier check, so status() fetches this case's manifest at once. That is
    // why this test needs no manual clock.
    job_ = std::make_shared<UpdateJob>();
    Manifest m = manifest_for();
    c.sign_it(m);
    serve(manifest_json(m));
    EXPECT_EQ(status().can_self_update, c.good);
    // The good row stops here, because install() would start a real download and spoil the count
    // of zero archive fetches for the rows after it.
    if (c.good) continue;
    EXPECT_EQ(install().error(), "this update isn't signed by the maker — not installed");
    EXPECT_EQ(archive_fetches(), 0u);
  }
}

TEST_F(ReleaseTest, BusyAndRestartingAcceptWithNothingNewWhileErrorStartsAgain) {
  serve(signed_manifest());
  status();
  for (UpdateState busy : {UpdateState::downloading, UpdateState::verifying, UpdateState::applying, UpdateState::restarting}) {
    SCOPED_TRACE(std::string(state_name(busy)));
    // The state is forced without a running task. The 77 bytes serve as a mark: if the call
    // started a task or reset the job, the mark, the state or the archive count would change.
    set_state(*job_, busy);
    job_->got_bytes = 77;
    EXPECT_TRUE(install().has_value());
    EXPECT_EQ(record().state, busy);
    EXPECT_EQ(job_->got_bytes.load(), 77u);
  }
  EXPECT_EQ(archive_fetches(), 0u);

  // An earlier error does not block a new start; it is the one state in this test from which
  // install() begins a task.
  set_state(*job_, UpdateState::error, "download broke: x — press update to retry");
  relaunch_error_ = "no shell";  // ends the new task before any shutdown
  ASSERT_TRUE(install().has_value());
  const UpdateRecord started = record();
  // The task runs beside the test and may already be past downloading when the record is read. A
  // fetch of the archive is then the proof that it started.
  EXPECT_TRUE(started.state == UpdateState::downloading || archive_fetches() > 0);
  EXPECT_TRUE(task_done());
  EXPECT_EQ(archive_fetches(), 1u);
}

// Each coroutine gets its own Context, but both contexts hold the same job_, and that is where the
// second start must find the first. The relaunch error ends the task before any shutdown.
TEST_F(ReleaseTest, TwoStartsAtOnceStartOneTask) {
  serve(signed_manifest());
  status();
  relaunch_error_ = "no shell";
  auto one = [&]() -> boost::asio::awaitable<void> { (void)co_await update::install(rt_.executor(), context()); };
  runtime::spawn(rt_.executor(), one(), "first");
  runtime::spawn(rt_.executor(), one(), "second");
  EXPECT_TRUE(task_done());
  // The first task being done says nothing about a second one. The pause gives an unwanted second
  // download time to reach the server; without it the count could be read too early and pass.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(archive_fetches(), 1u);
}

TEST(UpdateAddress, HttpsOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  // Any host will do over https, in upper or lower case, but plain http is accepted just for this
  // machine. The host is compared whole: "127.0.0.1.evil.example" begins like a loopback address
  // and is refused. An empty port is accepted, an empty host is not.
  const Case cases[] = {
      {"https://releases.vesks.app/releases/v2/version.json", true},
      {"HTTPS://example.org/x", true},
      {"http://127.0.0.1:8080/version.json", true},
      {"http://localhost/version.json", true},
      {"http://[::1]:9/v", true},
      {"http://releases.vesks.app/releases/v2/version.json", false},
      {"http://127.0.0.1.evil.example/v", false},
      {"http://localhost.example/v", false},
      // A loopback name before "@" is the user part: the host comes after it.
      {"http://127.0.0.1:80@evil.example/v", false},
      {"http://localhost:x@evil.example/v", false},
      {"HTTP://[::1]:@evil.example", false},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:/v", true},
      {"ftp://127.0.0.1/v", false},
      {"", false},
      {"https://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(secure_address(c.url), c.ok) << c.url;
}

// Unset and empty are different: without the variable the built-in address is used, while an empty
// value is returned as it is and does not fall back. The inner blocks end each setting before the
// next one begins.
TEST(UpdateAddress, TheManifestUrlComesFromTheEnvironment) {
  {
    testing::ScopedEnv unset("VESKS_UPDATE_URL", std::nullopt);
    EXPECT_EQ(manifest_url(), "https://releases.vesks.app/releases/v2/version.json");
  }
  {
    testing::ScopedEnv empty("VESKS_UPDATE_URL", "");
    EXPECT_EQ(manifest_url(), "");
  }
  testing::ScopedEnv set("VESKS_UPDATE_URL", "http://127.0.0.1:1/v.json");
  EXPECT_EQ(manifest_url(), "http://127.0.0.1:1/v.json");
}

TEST_F(ReleaseTest, AnHttpManifestAddressOffThisMachineIsNotFetched) {
  Context ctx = context();
  // Just this copy of the context is changed, so both calls below must use ctx; the fixture's own
  // status() and install() would build a new one that points at the local server.
  ctx.manifest_url = [] { return std::string("http://releases.vesks.app/releases/v2/version.json"); };
  const UpdateInfo info = rt_.block_on(update::status(ctx));
  // The refused address leaves nothing to show, and the install gives the same message as for a
  // server that cannot be reached.
  EXPECT_EQ(info.latest, std::nullopt);
  EXPECT_EQ(rt_.block_on(update::install(rt_.executor(), ctx)).error(),
            "cannot reach the update manifest — check the connection and try again");
}

}  // namespace
}  // namespace dozez::update::test
