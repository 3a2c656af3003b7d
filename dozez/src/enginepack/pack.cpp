#include "enginepack/pack.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "download/digest.hpp"
#include "download/to_file.hpp"
#include "download/unzip.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/warm_up.hpp"

namespace dozez::enginepack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFailed = "engine pack install failed — ";
constexpr std::string_view kNoAppDir = "no app directory to install into";
constexpr std::string_view kDidNotVerify =
    "the download didn't verify (corrupted in transit) — press download to retry";

const download::Wording& wording() {
  static const download::Wording w{"download", "the download stalled (no data for 60s) — press download to resume",
                                   "press download to resume",
                                   "the download is larger than the voice engine pack — press download to retry"};
  return w;
}

// Where the task starts: the resume offset, or none when the part is already the whole archive.
struct Resume {
  bool complete = false;
  std::uint64_t offset = 0;
};

Resume look_at_part(const fs::path& part, std::uint64_t pack_bytes) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(part, ec);
  if (ec) return {false, 0};
  if (size < pack_bytes) return {false, size};
  if (size == pack_bytes) return {true, size};
  return {false, 0};  // larger than the archive: not a part of it
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Every step of the task; the failure text, or nothing once the engines are installed.
boost::asio::awaitable<std::optional<std::string>> install_steps(const Context& ctx, const fs::path& part,
                                                                 const fs::path& target) {
  const Pack& pack = ctx.pack;
  const std::uint64_t pack_bytes = pack.bytes;
  const Resume resume = co_await runtime::run_blocking([&] { return look_at_part(part, pack_bytes); });
  GOT_BYTES.store(resume.complete ? pack.bytes : resume.offset);

  if (!resume.complete) {
    download::FileDownload d;
    d.url = pack.url;
    d.path = part;
    d.offset = resume.offset;
    d.most_bytes = pack.bytes;
    d.received = &GOT_BYTES;
    d.clock = ctx.clock;
    const auto fetched = co_await download::to_file(std::move(d));
    if (!fetched) {
      // Such a part is gone: the next install starts from nothing.
      if (fetched.error().kind == download::Failure::too_large) GOT_BYTES.store(0);
      co_return download::describe(fetched.error(), wording());
    }
  }

  set_state(EnginePackState::verifying);
  const auto digest = co_await runtime::run_blocking([&part] { return download::sha256_file(part); });
  if (!digest) co_return digest.error();
  if (*digest != pack.sha256) {
    co_await runtime::run_blocking([&part] { remove_quietly(part); });
    GOT_BYTES.store(0);
    co_return std::string(kDidNotVerify);
  }

  set_state(EnginePackState::unpacking);
  const auto unpacked =
      co_await runtime::run_blocking([&] { return download::extract_zip(part, target, ctx.unpack); });
  if (!unpacked) co_return unpacked.error();
  co_await runtime::run_blocking([&part] { remove_quietly(part); });
  set_state(EnginePackState::installed);
  console::progress("voice engines installed — lanes will discover them on demand");
  co_return std::nullopt;
}

// Consent for both lanes (they were fetched at the owner's word), the recognition model's fetch,
// and the tts lane started so the first sentence is not kept waiting.
boost::asio::awaitable<void> tell_the_lanes(const Context& ctx) {
  const LaneHooks& lanes = ctx.lanes;
  const fs::path& data_dir = ctx.data_dir;
  co_await runtime::run_blocking([&data_dir] {
    sidecar::record_download_consent(data_dir, sidecar::SidecarLane::tts);
    sidecar::record_download_consent(data_dir, sidecar::SidecarLane::asr);
  });
  if (lanes.spawn_ears_prefetch) lanes.spawn_ears_prefetch();
  co_await sidecar::ensure_running(sidecar::SidecarLane::tts);  // whatever it answers, the install is done
}

// Whether the tts lane knows an engine (a launch command, found or configured).
boost::asio::awaitable<bool> tts_engine_known(const Context& ctx) {
  co_return ctx.lanes.tts_managed ? co_await ctx.lanes.tts_managed() : false;
}

// The last install succeeded, or no install runs and the lanes know an engine.
bool reads_installed(EnginePackState state, bool engines_known) {
  return state == EnginePackState::installed || (!is_busy(state) && engines_known);
}

}  // namespace

std::optional<fs::path> part_path(const Context& ctx) {
  const auto app = sidecar::app_dir(ctx.data_dir);
  if (!app) return std::nullopt;
  return *app / kPartName;
}

boost::asio::awaitable<std::expected<void, std::string>> install(boost::asio::any_io_executor ex, Context ctx) {
  const bool engines_known = co_await tts_engine_known(ctx);
  fs::path part;
  fs::path target;
  {
    auto record = STATE.lock_unless_poisoned();
    if (!record) co_return std::unexpected("busy");
    // Nothing to fetch: the engines are there.
    if (is_busy((*record)->state) || reads_installed((*record)->state, engines_known)) {
      co_return std::expected<void, std::string>{};
    }
    const auto app = sidecar::app_dir(ctx.data_dir);
    const auto at = part_path(ctx);
    if (!app || !at) co_return std::unexpected(std::string(kNoAppDir));
    part = *at;
    target = *app / kSidecarsName;
    (*record)->state = EnginePackState::downloading;
    (*record)->message.reset();
  }
  runtime::spawn(ex, download_task(std::move(ctx), std::move(part), std::move(target)), "engine pack install");
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> download_task(Context ctx, fs::path part, fs::path target) {
  std::optional<std::string> failure;
  try {
    failure = co_await install_steps(ctx, part, target);
  } catch (const std::exception& e) {
    failure = e.what();  // the blocking pool could not finish a step
  }
  if (failure) {
    console::failure(std::string(kFailed) + *failure);
    // Stored as it is: the readings derive "installed" from the lanes while they know an engine,
    // and an install can start again once they no longer do.
    set_state(EnginePackState::error, std::move(failure));
    co_return;
  }
  co_await tell_the_lanes(ctx);
}

boost::asio::awaitable<EnginePackProgress> progress(Context ctx) {
  const bool engines_known = co_await tts_engine_known(ctx);
  EnginePackProgress out;
  {
    auto record = STATE.lock_unless_poisoned();
    if (record) {
      out.state = (*record)->state;
      out.error = (*record)->message;
    }
  }
  if (reads_installed(out.state, engines_known)) {
    if (const auto part = part_path(ctx)) {
      co_await runtime::run_blocking([&part] { remove_quietly(*part); });
    }
    out.state = EnginePackState::installed;
  }
  out.got_bytes = GOT_BYTES.load();
  out.total_bytes = ctx.pack.bytes;
  co_return out;
}

}  // namespace dozez::enginepack
