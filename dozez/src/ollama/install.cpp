/*
 * Installs Ollama as one background job that reports through the shared OllamaJob. start_install
 * claims the job and spawns install_task, which runs install_steps under guard_job. The steps must
 * keep their order: download and close the installer, run it, delete it, then start the program
 * unless the server answers already. The download's callbacks write the file and the byte counters
 * through InstallerFile, while the coroutine sets the states and turns the first failure into the
 * job's error text.
 */
#include "ollama/install.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "http/status_text.hpp"
#include "ollama/models.hpp"
#include "ollama/task.hpp"
#include "download/watch.hpp"
#include "platform/fd.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

namespace dozez::ollama {

namespace fs = std::filesystem;
using platform::errno_text;

namespace {

constexpr std::string_view kFailed = "ollama install failed — ";
constexpr std::string_view kInstallerName = "OllamaSetup.exe";

// The declared length, or 0 when there is none or it does not read as a count.
std::uint64_t declared_length(const http_client::ClientResponse& head) {
  const auto text = head.header("Content-Length");
  std::uint64_t length = 0;
  if (!text || text->empty()) return 0;
  // The whole text must be digits: "1024" gives 1024, while "12x" stops early and a number too big
  // for 64 bits sets ec, so both give 0.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  return ec == std::errc() && end == text->data() + text->size() ? length : 0;
}

// The installer file being written, on the blocking thread, chunk by chunk.
class InstallerFile {
 public:
  InstallerFile(OllamaJob& job, fs::path path) : job_(job), path_(std::move(path)) {}
  ~InstallerFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  // Records why a head is refused: a status that is not ok goes to answered_, a local problem to
  // failure_. head_ok_ is set before the file is opened, as it tells only that the server answered
  // well.
  bool head(const http_client::ClientResponse& response) {
    if (!response.ok()) {
      answered_ = response.status;
      return false;
    }
    head_ok_ = true;
    job_.total_bytes.store(declared_length(response));
    if (path_.empty()) {
      failure_ = "cannot write the installer: this system names no temporary folder";
      return false;
    }
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) {
      failure_ = "cannot write the installer: " + errno_text(errno);
      return false;
    }
    return true;
  }

  bool chunk(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      failure_ = "disk write failed: " + errno_text(errno);
      return false;
    }
    job_.got_bytes.fetch_add(bytes.size());
    return true;
  }

  // Flushes and closes the file once the stream has ended.
  bool close() {
    // The pointer is taken out first, because the destructor would otherwise close the same file
    // again. fclose also flushes, so a full disk may show only here.
    std::FILE* file = std::exchange(file_, nullptr);
    if (file != nullptr && std::fclose(file) != 0) {
      failure_ = "disk write failed: " + errno_text(errno);
      return false;
    }
    return true;
  }

  bool head_ok() const { return head_ok_; }
  const std::optional<long>& answered() const { return answered_; }
  std::optional<std::string>& failure() { return failure_; }

 private:
  OllamaJob& job_;
  fs::path path_;
  std::FILE* file_ = nullptr;
  bool head_ok_ = false;
  std::optional<long> answered_;
  std::optional<std::string> failure_;
};

// Downloads the installer to `target`; the failure text otherwise.
boost::asio::awaitable<std::optional<std::string>> download(const Context& ctx, const fs::path& target) {
  auto file = std::make_shared<InstallerFile>(*ctx.job, target);
  http_client::ClientRequest request;
  request.url = ctx.installer_url;
  request.follow_redirects = true;  // the vendor's address forwards to where the file is
  // No digest of the vendor's installer is published: TLS end to end is all that vouches for it.
  request.redirect_https_only = true;
  request.on_head = [file](const http_client::ClientResponse& head) { return file->head(head); };
  request.on_data = [file](std::string_view bytes) { return file->chunk(bytes); };

  const download::Watched watched =
      co_await download::send_watched(std::move(request), ctx.clock, kDownloadStall, download::Bound::silence);
  const std::string host(kInstallerHost);
  // The callbacks' own reasons come first: a transfer they stopped may also carry a general error
  // that says less.
  if (file->failure()) co_return std::move(file->failure());
  if (file->answered()) co_return host + " answered " + http::status_text(*file->answered());
  if (watched.expired) co_return "the download stalled — press install to retry";
  if (!watched.response) {
    const http_client::Error& error = watched.response.error();
    if (!file->head_ok()) co_return "cannot reach " + host + ": " + error.message;
    co_return "download broke: " + error.message + " — press install to retry";
  }
  // Closed before success is returned, since Windows does not run a program that is still open for
  // writing.
  if (!co_await runtime::run_blocking([&file] { return file->close(); })) co_return std::move(file->failure());
  co_return std::nullopt;
}

boost::asio::awaitable<bool> ollama_answers(const Context& ctx) {
  const std::string& address = ctx.address;
  const auto models = co_await runtime::run_blocking([&address] { return list_models(address); });
  co_return models.has_value();
}

// Takes the context by value so that the coroutine frame shares ownership of the job and platform
// that the references below point to. Each fail is followed by the end of the steps.
boost::asio::awaitable<void> install_steps(Context ctx) {
  OllamaJob& job = *ctx.job;
  InstallPlatform& platform = *ctx.platform;
  const auto fail = [&job](std::string error) { fail_job(job, kFailed, std::move(error)); };

  // An empty folder is not refused here: it becomes an empty target, and InstallerFile::head fails
  // the download once the server has answered ok.
  const fs::path folder = co_await runtime::run_blocking([&platform] { return platform.temp_dir(); });
  // Never the working folder: without a temporary folder the download has nowhere to go.
  const fs::path target = folder.empty() ? fs::path() : folder / std::string(kInstallerName);
  if (auto failure = co_await download(ctx, target)) co_return fail(std::move(*failure));

  set_state(job, OllamaState::installing);
  const std::vector<std::string> args{"/VERYSILENT", "/NORESTART", "/SP-"};
  const auto exit_code = co_await runtime::run_blocking([&] { return platform.run_installer(target, args); });
  if (!exit_code) co_return fail("cannot run the installer: " + exit_code.error());
  if (*exit_code != 0) co_return fail("the Ollama installer exited with exit code: " + exit_code_text(*exit_code));

  co_await runtime::run_blocking([&target] {
    std::error_code ignored;  // a leftover installer is overwritten by the next install
    fs::remove(target, ignored);
  });
  set_state(job, OllamaState::starting);

  if (!co_await ollama_answers(ctx)) {
    const auto local = co_await runtime::run_blocking([&platform] { return platform.local_app_data(); });
    if (!local) co_return fail("no LOCALAPPDATA");
    const fs::path program = fs::path(*local) / "Programs" / "Ollama" / "ollama app.exe";
    const auto started = co_await runtime::run_blocking([&] { return platform.start_program(program); });
    if (!started) co_return fail("installed, but cannot start Ollama: " + started.error());
    // Each round sleeps 1 second and then asks for up to 3 seconds, so 60 rounds can take about
    // 240 seconds.
    for (int poll = 0; poll < kStartPolls; ++poll) {
      co_await ctx.clock->sleep_until(ctx.clock->now() + kStartPollEvery);
      if (co_await ollama_answers(ctx)) break;
    }
  }
  // Asked once more for both paths, and this answer decides, even after a poll that succeeded.
  if (!co_await ollama_answers(ctx)) {
    co_return fail("Ollama installed but its server didn't come up — try launching Ollama from the Start Menu");
  }
  console::progress("Ollama installed and running");
  set_state(job, OllamaState::none);
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
  // 2147483647 stays decimal, 2147483648 becomes "0x80000000". With the top bit set there are
  // exactly eight hex digits, which fill the array without a terminator, so the text is built from
  // the range.
  if ((code & 0x8000'0000u) == 0) return std::to_string(code);
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, code, 16).ptr;
  return "0x" + std::string(digits, end);
}

boost::asio::awaitable<void> install_task(Context ctx) {
  // Keeps the job alive for guard_job's reference after ctx has been moved away.
  auto job = ctx.job;
  co_await guard_job(*job, kFailed, install_steps(std::move(ctx)));
}

bool start_install(const boost::asio::any_io_executor& ex, Context ctx) {
  std::optional<std::string> unavailable = ctx.platform->installer_unavailable();
  std::optional<std::string> refusal;
  if (unavailable) refusal = "cannot run the installer: " + *unavailable;
  const OllamaState first = refusal ? OllamaState::error : OllamaState::downloading;
  // The busy check comes before any report, so a refusal during a running job neither overwrites
  // its state nor prints anything. refusal is copied in, as the console line still needs it.
  if (!begin_job(*ctx.job, first, refusal)) return false;
  if (refusal) {
    console::failure(std::string(kFailed) + *refusal);
  } else {
    runtime::spawn(ex, install_task(std::move(ctx)), "ollama install");
  }
  return true;
}

}  // namespace dozez::ollama
