#pragma once
// The backup mirror: a plain copy of the data directory and the graveyard beside it, kept in a
// folder the owner names ("mirrorDir" in daemon.json) as <folder>/data and <folder>/graveyard.
// A pass copies only files that are new or changed and deletes nothing in the mirror but the
// plaintext key files (seed.phrase, oracle.devkey) and their copies, which it never copies. It
// never writes in or removes from the data directory or the graveyard, wherever a link or a
// mount in the mirror leads (mirror/guard.hpp).
// The loop runs a pass at start-up and then 30 s after the end of each; the backup routes run
// one on demand. Passes run one at a time: a pass asked for while another runs waits for it.
//
// One MirrorState per process, made by mirror::init at boot; tests make their own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mirror/copy.hpp"
#include "runtime/clock.hpp"
#include "runtime/named_mutex.hpp"
#include "settings/daemon_json.hpp"

namespace dozez::mirror {

namespace fs = std::filesystem;

inline constexpr std::string_view kDirKey = "mirrorDir";
inline constexpr std::chrono::seconds kLoopPause{30};

// The mirror's figures as the routes show them. Fields in record order; the JSON form has its
// keys in ascending byte order: dir, error, lastCopied, lastSyncUnix, totalCopied.
struct MirrorStatus {
  std::optional<std::string> dir;              // the folder of the last pass; none without one
  std::optional<std::uint64_t> last_sync_unix;  // lastSyncUnix: end of the last pass with a folder
  std::uint64_t last_copied = 0;               // lastCopied: files that pass copied
  std::uint64_t total_copied = 0;              // totalCopied: files all passes copied
  std::optional<std::string> error;            // that pass's last failing job, or none

  nlohmann::json to_json() const;
  friend bool operator==(const MirrorStatus&, const MirrorStatus&) = default;
};

class MirrorState {
 public:
  // `transfer` moves a file's bytes (tests make it fail); the data directory is fixed for good.
  explicit MirrorState(fs::path data_dir, store::Transfer transfer = store::copy_bytes);
  MirrorState(const MirrorState&) = delete;
  MirrorState& operator=(const MirrorState&) = delete;

  const fs::path& data_dir() const { return data_dir_; }

  // A copy of the figures; the start-up figures when the record's lock is poisoned.
  MirrorStatus status();

  // Stores the folder trimmed of white space as "mirrorDir", or removes the key when nothing is
  // left. The folder itself is neither created nor tested, except that a folder that is or lies
  // inside the data directory or the graveyard, or holds either, or whose data or graveyard
  // leads to one of them, is refused (Guard::refuse_mirror), and the refusal said on the
  // console. Errors: that refusal, "daemon.json is not an object", or the file not read or not
  // written (daemon_json::modify). Blocking.
  std::expected<void, daemon_json::Failure> set_dir(std::string_view dir);

  // One pass; the number of files it copied. Without a usable "mirrorDir" it only clears `dir`
  // and answers 0. Otherwise it copies the data directory to <folder>/data and the graveyard,
  // when there is one, to <folder>/graveyard with one counter, then records the folder, the
  // time, the count and the last failing job's error. A folder refused as by set_dir copies
  // nothing and is recorded with the refusal as its error; a link or mount deeper in the mirror
  // that leads into the data directory or the graveyard ends its job there (copy_tree). A
  // refusal is said on the console when it is not the one the last pass said. Blocking; waits
  // for a running pass.
  std::uint64_t sync_once();

 private:
  const fs::path data_dir_;
  const store::Transfer transfer_;
  std::mutex pass_;  // held for a whole pass, never with record_
  std::optional<std::string> told_;  // the refusal last said on the console; under pass_
  runtime::NamedMutex<MirrorStatus> record_{"mirror lock"};
};

// The pass loop for ever: a pass on the blocking pool, then kLoopPause on `clock` from its end.
boost::asio::awaitable<void> loop_task(MirrorState& mirror, runtime::Clock& clock);

// The process-wide mirror. init makes it and starts its loop on `executor`; only the call that
// made it starts a loop (true), later calls change nothing (false).
bool init(const boost::asio::any_io_executor& executor, const fs::path& data_dir);
// Fatal ("mirror::init must run at boot") before init.
MirrorState& state();
MirrorStatus status();
std::expected<void, daemon_json::Failure> set_dir(std::string_view dir);
std::uint64_t sync_once();

}  // namespace dozez::mirror
