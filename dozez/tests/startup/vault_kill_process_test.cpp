// The daemon killed while a create or a first mint draws a new recovery phrase: wherever it
// dies, the words that reached the client open the vault after a restart, nothing is kept under
// words that did not, and the start leaves no file or folder of the cut request behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "daemon_start.hpp"
#include "http_server/test_support.hpp"
#include "store/files.hpp"
#include "store/keystore_files.hpp"
#include "store/layout.hpp"
#include "store/registry.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "vault/create_unlock.hpp"
#include "vault/key_bundle.hpp"
#include "vesk/keystore.hpp"

namespace dozez::startup::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::test::Client;

const std::string kPassphrase = "correct horse battery staple";
constexpr int kWaitMs = static_cast<int>(std::chrono::milliseconds(kGenerousWait).count());
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// The words of a 200 {"seed": [...]} in `raw`, a whole HTTP answer; none when it is not one.
std::vector<std::string> shown_words(const std::string& raw) {
  const auto body = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 200 ") || body == std::string::npos) return {};
  const auto answer = nlohmann::json::parse(raw.substr(body + 4), nullptr, false);
  if (!answer.is_object() || !answer.contains("seed")) return {};
  return answer["seed"].get<std::vector<std::string>>();
}

// The recovery phrase keystore.vk in `data` seals under `passphrase`, as words; none when it does
// not open.
std::vector<std::string> sealed_words(const fs::path& data, const std::string& passphrase) {
  auto bytes = store::read_keystore(data);
  if (!bytes) return {};
  auto file = vesk::keystore::from_file_bytes(*bytes);
  if (!file) return {};
  auto plain = vesk::keystore::decrypt(vesk::as_bytes(passphrase), *file);
  if (!plain) return {};
  auto bundle = vault::KeyBundle::deserialize(*plain);
  if (!bundle) return {};
  return vault::phrase_words(bundle->seed_phrase.view());
}

// The requests that draw a phrase.
enum class Drawing { create, first_mint };

std::string name_of(Drawing drawing) { return drawing == Drawing::create ? "Create" : "FirstMint"; }
void PrintTo(Drawing drawing, std::ostream* out) { *out << name_of(drawing); }

// The file steps of the data folder as they happen: entries made, renamed in or out, removed, in
// the folder itself, in vesks/ and in each newborn's home (watched once it appears, so that its
// first steps may pass unseen).
class FileSteps {
 public:
  explicit FileSteps(const fs::path& data) : data_(data), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    watch(data);
    watch(data / "vesks");
  }
  ~FileSteps() { ::close(fd_); }
  FileSteps(const FileSteps&) = delete;
  FileSteps& operator=(const FileSteps&) = delete;

  int fd() const { return fd_; }
  int seen() const { return seen_; }

  // Counts the steps ready now.
  void take() {
    alignas(inotify_event) char events[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, events, sizeof events);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_IGNORED) continue;
        ++seen_;
        const auto folder = folders_.find(event->wd);
        if ((event->mask & IN_ISDIR) && (event->mask & IN_CREATE) && folder != folders_.end() &&
            folder->second == data_ / "vesks") {
          watch(folder->second / event->name);
        }
      }
    }
  }

 private:
  void watch(const fs::path& folder) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
    if (wd >= 0) folders_[wd] = folder;
  }

  fs::path data_;
  int fd_;
  int seen_ = 0;
  std::map<int, fs::path> folders_;
};

// When a run kills the daemon: as the answer's first bytes reach the client, or once `steps` file
// steps have been seen since the request was sent (or the answer came before that).
struct KillAt {
  std::optional<int> steps;
};

// What a run came to.
struct Outcome {
  std::string answer;   // what reached the client
  bool whole = false;   // the answer came before the step the run was to be killed at
};

// A daemon started on a fresh `data`, the request sent, the daemon killed as `at` says, and what
// the client got. Skips are left to the caller (`ok` false: the run could not be made).
Outcome run_killed(const fs::path& home, const fs::path& data, Drawing drawing, KillAt at, bool& ok) {
  ok = false;
  Outcome run;
  fs::create_directories(data / "vesks");
  DaemonProcess daemon(daemon_env(home, {"VESKS_DATA_DIR=" + data.string()}), home);
  EXPECT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = setup")) << daemon.err();
  if (!daemon.next_line(kGenerousWait)) return run;  // no banner: the port was taken meanwhile
  std::string path = "/v1/vault/create";
  if (drawing == Drawing::first_mint) {
    Client c(kPort);
    settle_mind_and_name(c);
    path = "/v1/prebirth/mint";
  }
  FileSteps steps(data);
  dozez::testing::RawClient client(kPort);
  if (!client.post_json(kPort, path, R"({"passphrase":")" + kPassphrase + R"("})")) return run;
  for (const auto until = Clock::now() + kGenerousWait; Clock::now() < until;) {
    pollfd ready[2] = {{steps.fd(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
    if (::poll(ready, 2, 100) <= 0) continue;
    steps.take();
    const bool answered = (ready[1].revents & POLLIN) != 0;
    if (at.steps ? steps.seen() >= *at.steps : answered) break;
    if (answered) {
      // The answer came before the step: the request has taken all its steps.
      run.whole = true;
      break;
    }
  }
  ::kill(daemon.pid(), SIGKILL);
  EXPECT_TRUE(daemon.wait_exit(kGenerousWait));
  // The connection ends with the daemon.
  run.answer = client.read_to_end(kWaitMs);
  ok = true;
  return run;
}

// The daemon started again on `data` after a run: the words that reached the client open the
// vault (and the first Vesk, for a mint); with none, the vault is as before the request, or sealed
// under words that never arrived whole, which its passphrase opens; and nothing of the cut request
// is left behind. False when the daemon could not bind its port (another program took it).
bool check_after(const fs::path& home, const fs::path& data, Drawing drawing, const Outcome& run) {
  const std::vector<std::string> words = shown_words(run.answer);
  DaemonProcess again(daemon_env(home, {"VESKS_DATA_DIR=" + data.string()}), home);
  const auto state = state_line(again);
  if (!again.next_line(kGenerousWait)) {
    EXPECT_NE(again.err().find("cannot bind"), std::string::npos) << again.err();
    return false;
  }
  Client c(kPort);
  const bool sealed = fs::exists(store::keystore_path(data));
  if (!words.empty()) {
    EXPECT_EQ(state, std::optional<std::string>("dozez: vault state = locked")) << again.err();
    EXPECT_EQ(sealed_words(data, kPassphrase), words) << again.err();
  }
  if (sealed) {
    EXPECT_EQ(sealed_words(data, kPassphrase).size(), 24u);
    EXPECT_EQ(c.request("POST", "/v1/vault/unlock", kJson, R"({"passphrase":")" + kPassphrase + R"("})").status,
              200);
    const auto listed = nlohmann::json::parse(c.request("GET", "/v1/vesks").body);
    EXPECT_EQ(listed.size(), drawing == Drawing::first_mint ? 1u : 0u) << listed.dump();
  } else {
    EXPECT_EQ(state, std::optional<std::string>("dozez: vault state = setup")) << again.err();
    EXPECT_EQ(c.request("GET", "/v1/vault").body, R"({"state":"setup","migrating":false})");
    EXPECT_TRUE(store::load_registry(data).empty());
  }

  // No litter: no keystore waiting, no writer's temporary file, no newborn's marker, and no folder
  // under vesks/ that no row names.
  std::set<std::string> registered;
  for (const auto& row : store::load_registry(data)) registered.insert(row.id);
  EXPECT_FALSE(fs::exists(store::unshown_keystore_path(data)));
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_FALSE(store::atomic_temp_writer(entry.path().filename().string())) << entry.path();
  }
  for (const auto& home_entry : fs::directory_iterator(data / "vesks")) {
    EXPECT_TRUE(registered.contains(home_entry.path().filename().string())) << home_entry.path();
    for (const auto& entry : fs::directory_iterator(home_entry.path())) {
      EXPECT_NE(entry.path().filename(), store::kUnshownMarker) << entry.path();
      EXPECT_FALSE(store::atomic_temp_writer(entry.path().filename().string())) << entry.path();
    }
  }
  ::kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.wait_exit(kGenerousWait), std::optional<int>(0)) << again.err();
  return true;
}

// Skips the test when another program took the port during a run.
#define SKIP_UNLESS_SERVED(served)                                                        \
  do {                                                                                    \
    if (!(served)) GTEST_SKIP() << "127.0.0.1:8787 was taken by another program during the test"; \
  } while (0)

class KilledWhileDrawing : public ::testing::TestWithParam<Drawing> {};

// The keystore used to take its place as keystore.vk only after the answer had been written, by a
// hop to the blocking pool: killed the moment the client's first read of the answer returned, the
// daemon left a keystore whose words the client held, and the next start removed it (in about half
// the runs). Now the keystore is in place before the first byte of the answer leaves.
TEST_P(KilledWhileDrawing, AsTheAnswerArrivesTheWordsItShowedOpenTheVault) {
  REQUIRE_PORT_FREE();
  int received = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dozez::testing::TempDir tmp;
    bool ok = false;
    const Outcome run = run_killed(tmp.path(), tmp / "data", GetParam(), KillAt{}, ok);
    SKIP_UNLESS_SERVED(ok);
    if (!shown_words(run.answer).empty()) ++received;
    SKIP_UNLESS_SERVED(check_after(tmp.path(), tmp / "data", GetParam(), run));
    if (HasFatalFailure()) return;
  }
  // Killed after the answer's first bytes, the client mostly has it whole.
  EXPECT_GT(received, 0);
}

// Killed at each file step of the request in turn (the first name of the keystore, its place, the
// newborn's home, its marker and files, the registry, …) until the answer comes first. A
// first mint killed between making its newborn's folder and writing into it used to leave an empty
// vesks/<id> with no row that no start removed.
TEST_P(KilledWhileDrawing, AtEachFileStepItKeepsWhatWasShownOrNothingAndLeavesNoLitter) {
  REQUIRE_PORT_FREE();
  for (int step = 1; step <= 40; ++step) {
    SCOPED_TRACE("killed at file step " + std::to_string(step));
    dozez::testing::TempDir tmp;
    bool ok = false;
    const Outcome run = run_killed(tmp.path(), tmp / "data", GetParam(), KillAt{step}, ok);
    SKIP_UNLESS_SERVED(ok);
    SKIP_UNLESS_SERVED(check_after(tmp.path(), tmp / "data", GetParam(), run));
    if (HasFatalFailure() || run.whole) return;
  }
  ADD_FAILURE() << "the request took more than 40 file steps";
}

// The README's way back from a vault a create sealed under words nobody read, before any Vesk is
// minted (here a client that stays connected and never reads the answer): the daemon stopped,
// keystore.vk moved out of the data folder, a start in "setup", and a create that shows the words
// it seals.
TEST(DaemonProcess, AVaultSealedUnderWordsNobodyReadComesBackTheWayTheReadmeSays) {
  REQUIRE_PORT_FREE();
  dozez::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  const auto env = daemon_env(tmp.path(), {"VESKS_DATA_DIR=" + data.string()});
  {
    DaemonProcess daemon(env, tmp.path());
    ASSERT_EQ(state_line(daemon), std::optional<std::string>("dozez: vault state = setup")) << daemon.err();
    EXPECT_BANNER(daemon, "ui/dist");
    dozez::testing::RawClient client(kPort);
    ASSERT_TRUE(client.post_json(kPort, "/v1/vault/create", R"({"passphrase":")" + kPassphrase + R"("})"));
    // The answer waits in the client's socket, never read.
    pollfd ready{client.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, kWaitMs), 1);
    ::kill(daemon.pid(), SIGTERM);
    ASSERT_EQ(daemon.wait_exit(kGenerousWait), std::optional<int>(0)) << daemon.err();
  }
  ASSERT_TRUE(fs::exists(store::keystore_path(data)));
  fs::rename(store::keystore_path(data), tmp / "keystore.vk.unread");

  DaemonProcess again(env, tmp.path());
  ASSERT_EQ(state_line(again), std::optional<std::string>("dozez: vault state = setup")) << again.err();
  EXPECT_BANNER(again, "ui/dist");
  Client c(kPort);
  const auto created = c.request("POST", "/v1/vault/create", kJson, R"({"passphrase":")" + kPassphrase + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  const auto words = nlohmann::json::parse(created.body).at("seed").get<std::vector<std::string>>();
  EXPECT_EQ(words.size(), 24u);
  EXPECT_EQ(sealed_words(data, kPassphrase), words);
  ::kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.wait_exit(kGenerousWait), std::optional<int>(0)) << again.err();
}

INSTANTIATE_TEST_SUITE_P(DaemonProcess, KilledWhileDrawing, ::testing::Values(Drawing::create, Drawing::first_mint),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace dozez::startup::test
