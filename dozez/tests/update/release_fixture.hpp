/*
 * Gives the update tests one set of fields that the test body, the server's handler and the update
 * task share. A test changes what is served or replaces a field, then calls status() or install(),
 * each of which builds a new Context from the fields as they are at that moment. A started install
 * goes on in the background on rt_, so a test that starts one waits with task_done() before it
 * reads the results. Replies, relaunch and shutdown records pass between threads under mutex_.
 */
#pragma once
// A release server on 127.0.0.1 (the manifest at /version.json, the archive beside it), a release
// key made for the test, and a stand-in installation in a temporary folder: a small "dozez"
// script, both launchers and a "ui/dist". The update context points at all of them and records
// the relaunch and the shutdown instead of doing them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/keys.hpp>

#include "fakes/release_server.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_fixture.hpp"
#include "update/release.hpp"
#include "update/self_update.hpp"

namespace dozez::update::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kNewVersion = "2.1.0";

// Hex of the digest over the raw bytes, the form in which a manifest carries zipSha256.
inline std::string sha256_hex(const std::string& bytes) {
  const auto digest = vesk::crypto::sha256(vesk::as_bytes(bytes));
  return vesk::hex::encode(digest.view());
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app() / "ui" / "dist");
    testing::write_text(app() / "dozez", "#!/bin/sh\necho old\n");
    testing::write_text(app() / "launch-vesks-core.sh", "#!/bin/sh\n");
    testing::write_text(app() / "launch-vesks.sh", "#!/bin/sh\n");
    testing::write_text(app() / "ui" / "dist" / "index.html", "old ui");
    set_archive(testing::make_zip({{"dozez", "#!/bin/sh\necho new\n"}, {"ui/dist/index.html", "new ui"}}));
    // The handler copies the reply at the time of the request, so a later serve() changes the
    // answer without registering the path again.
    server_.http().on("/version.json", [this](const fakes::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return manifest_reply_;
    });
  }
  // The tasks on rt_ use this fixture through captured pointers. rt_ is declared first and so
  // destroyed last; stopping it here ends that work while the other fields still exist.
  void TearDown() override { rt_.stop(); }

  fs::path app() const { return root_ / "app"; }

  // The archive served, and a manifest for it signed with the test's key.
  void set_archive(std::string bytes) {
    archive_ = std::move(bytes);
    server_.set_file(archive_);
    serve(signed_manifest());
  }
  // Describes the archive now being served, without a signature. Size and digest come from
  // archive_, so a manifest made before set_archive() no longer fits afterwards.
  Manifest manifest_for(const std::string& version = kNewVersion) const {
    Manifest m;
    m.version = version;
    m.zip_url = server_.url();
    m.zip_sha256 = sha256_hex(archive_);
    m.zip_bytes = archive_.size();
    m.notes = "better";
    return m;
  }
  // Absent optional fields are left out rather than written as null, which lets a test serve a
  // manifest with no zipSig at all.
  nlohmann::ordered_json manifest_json(const Manifest& m) const {
    nlohmann::ordered_json j;
    j["version"] = m.version;
    j["zipUrl"] = m.zip_url;
    j["zipSha256"] = m.zip_sha256;
    j["zipBytes"] = m.zip_bytes;
    j["installerRequired"] = m.installer_required;
    if (m.notes) j["notes"] = *m.notes;
    if (m.zip_sig) j["zipSig"] = *m.zip_sig;
    return j;
  }
  nlohmann::ordered_json signed_manifest(const std::string& version = kNewVersion) const {
    // The signature is made last, over the finished fields; a change to a signed field after it
    // makes it invalid.
    Manifest m = manifest_for(version);
    m.zip_sig = sign(m, key_);
    return manifest_json(m);
  }
  void serve(const nlohmann::ordered_json& manifest, int status = 200) {
    serve_text(manifest.dump(), status);
  }
  void serve_text(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_reply_ = fakes::Reply::json(status, std::move(body));
  }
  std::size_t manifest_fetches() { return server_.http().requests_to("/version.json").size(); }
  std::size_t archive_fetches() { return server_.requests().size(); }

  // job_ is shared by pointer, so the kept manifest and the state of the update carry over from
  // one context to the next. A test that wants a clean start puts a new job in job_; one that
  // controls time replaces clock_ before its first call.
  Context context() {
    Context ctx;
    ctx.job = job_;
    ctx.clock = clock_;
    ctx.manifest_url = [this] { return server_.http().url("/version.json"); };
    ctx.app_dir = [this]() -> std::optional<fs::path> { return app(); };
    ctx.release_key = key_.public_key();
    ctx.silence = 2s;
    ctx.before_shutdown = 1500ms;
    // The call is recorded even when it is told to fail. Setting relaunch_error_ makes the task
    // end in an error after the download, with no shutdown requested.
    ctx.start_relaunch = [this](const fs::path& script, const fs::path& folder) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      relaunched_ = {script, folder, std::chrono::steady_clock::now()};
      if (relaunch_error_) return std::unexpected(*relaunch_error_);
      return {};
    };
    // The lock is held inside a coroutine, which works because nothing is awaited before
    // co_return.
    ctx.shutdown = [this](std::string reason) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      shutdowns_.push_back({std::move(reason), std::chrono::steady_clock::now()});
      co_return;
    };
    return ctx;
  }

  UpdateInfo status() { return rt_.block_on(update::status(context())); }
  std::expected<void, std::string> install() { return rt_.block_on(update::install(rt_.executor(), context())); }

  // Returns a copy taken under the record's lock, so a test can read it while the task goes on
  // writing.
  UpdateRecord record() { return *job_->record.lock(); }
  // Waits for the task to end in error or ask for the shutdown.
  bool task_done() {
    // Asks again until one of the two endings is seen and gives false if neither comes in time. An
    // error left by an earlier run also counts as an ending, so the new task must have replaced
    // that state before this is called.
    return testing::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return !shutdowns_.empty() || record().state == UpdateState::error;
        });
  }

  struct Relaunch {
    fs::path script;
    fs::path folder;
    std::chrono::steady_clock::time_point at;
  };
  struct Shutdown {
    std::string reason;
    std::chrono::steady_clock::time_point at;
  };

  runtime::Runtime rt_{2};
  testing::TempDir root_;
  // Takes the variable out of the environment for the test. Its mere presence, even when empty,
  // turns self-update off, and a value set on the developer's machine would fail the install
  // tests.
  testing::ScopedEnv no_update_{"VESKS_NO_UPDATE", std::nullopt};
  vesk::SecretKey key_ = vesk::SecretKey::generate();
  std::shared_ptr<UpdateJob> job_ = std::make_shared<UpdateJob>();
  std::shared_ptr<runtime::Clock> clock_ = runtime::steady_clock();
  fakes::ReleaseServer server_{"/dozez-2.1.0.zip", ""};
  std::string archive_;
  mutable std::mutex mutex_;
  fakes::Reply manifest_reply_;
  std::optional<Relaunch> relaunched_;
  std::optional<std::string> relaunch_error_;
  std::vector<Shutdown> shutdowns_;
};

}  // namespace dozez::update::test
