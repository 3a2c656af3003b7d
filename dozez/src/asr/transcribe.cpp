/*
 * Turns a voice clip into text by way of a speech engine reached over HTTP. The clip is staged as
 * a private temporary file, the engine is sent its path with a vocabulary prompt, and the text in
 * the reply is trimmed and returned. transcribe() controls how cancellation behaves,
 * staged_transcribe() owns the file's lifetime and ask_engine() makes the exchange. Only the path
 * travels, so the engine must be able to open files in the daemon's temporary directory. File and
 * network work goes through run_blocking to keep it off the coroutine's thread.
 */
#include "asr/transcribe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <random>
#include <stop_token>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/status_text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/env.hpp"
#include "text/text.hpp"

namespace dozez::asr {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Transcript = std::expected<std::string, std::string>;

// Sent with each clip as "initial_prompt". Whisper-style engines treat such text as preceding
// context, which favours the spellings listed here.
constexpr std::string_view kPrompt =
    "This is a conversation with a Vesk — a sovereign AI agent that lives on Bitcoin Cash. "
    "Names and terms used often: Vesk, Vesks, owner, sovereign agent, Bitcoin Cash, BCH, BCHN, "
    "Bitcoin Cash Node, bchn-morly, Fulcrum, Electrum, satoshi, satoshis, sats, OP_RETURN, CashAddr, "
    "address, UTXO, scripthash, txid, transaction, mempool, mainnet, testnet, block, confirmations, "
    "wallet, seed phrase, private key, signature, sign, verify, covenant, CashTokens, CashScript, "
    "CashVM, opcode, Script, P2PKH, P2SH, Layla upgrade, Quantumroot, BigInt, dust, keystore, vault, "
    "oracle, anchored, on-chain, blockchain, soulbound, skill badge, Stacker, Signer, Scribe, tier, "
    "level, checkpoint, genesis, ceremony, mint, node, sidecar, daemon, VoxCPM, Whisper.";

// Atomic because several clips may be staged on blocking threads at once.
std::atomic<std::uint64_t> g_staged{0};

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

// "vesk-asr-<pid>-<n>-<random>.wav": the number keeps one daemon's clips apart, the random tail
// keeps other users from guessing the name.
fs::path staging_path() {
  std::random_device random;
  // The first draw is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // The second draw fills the empty low half.
  const std::uint64_t tail = (std::uint64_t{random()} << 32) ^ random();
  char hex[17];
  static constexpr char kDigits[] = "0123456789abcdef";
  // Takes four bits at a time from the top: i = 0 shifts by 60 and i = 15 by 0, so leading zeros
  // are kept and there are always 16 digits.
  for (int i = 0; i < 16; ++i) hex[i] = kDigits[(tail >> (60 - 4 * i)) & 0xF];
  hex[16] = '\0';
  return fs::temp_directory_path() / ("vesk-asr-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(g_staged.fetch_add(1)) + "-" + hex + ".wav");
}

// A new file readable by the owner alone: never an existing one, never through a link.
std::expected<void, std::string> write_private(const fs::path& path, const vesk::Bytes& clip) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the daemon starts. A failed open
  // returns before any unlink, so a file that already had this name is left in place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  int failure = 0;
  // One write may take only part of the data. If 65536 of 100000 bytes are accepted, the next
  // round starts at that offset with 34464 left. An interrupted call is simply repeated.
  while (done < clip.size()) {
    const ssize_t n = ::write(fd, clip.data() + done, clip.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a write error that was delayed until then. An earlier write failure is
  // kept, as it is the first cause.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());  // ours, half written
    return std::unexpected(os_error(failure));
  }
  return {};
}

// Removes the staged file when the call ends, however it ends.
class StagedFile {
 public:
  // Takes over a file that already exists and belongs to this call; build one only after
  // write_private has succeeded.
  explicit StagedFile(fs::path path) : path_(std::move(path)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    // The fallback for paths that leave before remove() has finished, such as an exception. It
    // unlinks on the current thread.
    if (!removed_) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  asio::awaitable<void> remove() {
    co_await runtime::run_blocking([this] { ::unlink(path_.c_str()); });
    // Set only after the unlink has run, so if the wait throws, the destructor still tries.
    removed_ = true;
  }

 private:
  fs::path path_;
  bool removed_ = false;
};

Transcript transcript_of(std::expected<http_client::ClientResponse, http_client::Error>& answer) {
  if (!answer) {
    const long status = answer.error().status;
    // A status of 0 means no HTTP reply came at all. An error with a status outside 200 to 299,
    // such as 503, is reported as the engine's failure, while one with 200 means the reply came
    // but could not be used.
    if (status == 0) return std::unexpected(std::string(kNoAnswer));
    if (status < 200 || status > 299) return std::unexpected(std::string(kEngineErrored) + http::status_text(status) + ").");
    return std::unexpected(std::string(kGarbled) + answer.error().message + ".");
  }
  if (!answer->ok()) return std::unexpected(std::string(kEngineErrored) + http::status_text(answer->status) + ").");
  return read_transcript(answer->body);
}

// POST /transcribe for the staged file. A cancelled caller stops the exchange, so the call
// returns soon and the file can go.
asio::awaitable<Transcript> ask_engine(const fs::path& staged) {
  auto built = client();
  if (!built) co_return std::unexpected(std::move(built.error()));
  http_client::ClientRequest request;
  request.method = "POST";
  request.url = "http://" + endpoint() + "/transcribe";
  nlohmann::json body = nlohmann::json::object();  // keys in byte order: "initial_prompt", "wav_path"
  body["initial_prompt"] = std::string(kPrompt);
  // A path may hold arbitrary bytes, and nlohmann::json by default throws when it serializes a
  // string that is not valid UTF-8.
  body["wav_path"] = text::repair_utf8(staged.native());
  http_client::set_json_body(request, body);

  std::stop_source stop;
  request.stop = stop.get_token();
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // The slot is connected only when the caller supplied a cancellation signal, and a handler may
  // be assigned only to a connected slot. The handler's copy of the stop source shares its state
  // with the token in the request.
  if (cancel.slot().is_connected()) {
    cancel.slot().assign([stop](asio::cancellation_type) mutable { stop.request_stop(); });
  }
  auto answer = co_await runtime::run_blocking([&] { return built->send(request); });
  // The exchange is over, so a later cancellation must not go to its stop source.
  if (cancel.slot().is_connected()) cancel.slot().clear();
  co_return transcript_of(answer);
}

}  // namespace

std::string_view vocabulary_prompt() { return kPrompt; }

// Only a body that is not JSON is an error. A non-object, a missing "text" or one that is not a
// string gives an empty transcript: {"text":" hi "} yields "hi" and {"text":5} yields "".
Transcript read_transcript(std::string_view body) {
  auto parsed = http_client::parse_json(body);
  if (!parsed) return std::unexpected(std::string(kGarbled) + parsed.error() + ".");
  std::string transcript;
  if (parsed->is_object()) {
    auto it = parsed->find("text");
    if (it != parsed->end() && it->is_string()) transcript = it->get<std::string>();
  }
  return std::string(text::trim_white_space(transcript));
}

std::string endpoint() { return env::get_or("VESKS_ASR", kDefaultEndpoint); }

std::expected<http_client::Client, std::string> client() {
  try {
    http_client::ClientOptions options;
    // ask_engine sets no timeout on its request, so the limit on a transcription comes from here.
    options.timeouts.total = kClientLimit;
    return http_client::Client(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kHearingNotReady) + e.what() + ".");
  }
}

namespace {

// The clip is borrowed by reference; it stays alive in the frame of transcribe(), which awaits
// this call.
asio::awaitable<Transcript> staged_transcribe(const vesk::Bytes& clip) {
  fs::path path;
  auto staged = co_await runtime::run_blocking([&]() -> std::expected<void, std::string> {
    // Finding the temporary directory or drawing random numbers can throw; caught here, that
    // becomes a staging error like a failed write.
    try {
      path = staging_path();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return write_private(path, clip);
  });
  // No cleanup is needed on this path, because write_private removes its own partial file.
  if (!staged) co_return std::unexpected(std::string(kCannotStage) + staged.error() + ".");
  StagedFile file(path);

  Transcript outcome = co_await ask_engine(file.path());
  // Awaited before the outcome is returned, so the file has been unlinked by the time the caller
  // resumes.
  co_await file.remove();
  co_return outcome;
}

}  // namespace

asio::awaitable<Transcript> transcribe(vesk::Bytes clip) {
  // A clip that is too short is refused before anything touches the disk or the engine.
  if (clip.size() < kMinClipBytes) co_return std::unexpected(std::string(kTooShort));
  // A cancelled caller must still see the file removed: cancellation stops the exchange instead
  // of throwing at the next wait, and throws again once the file is gone.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  Transcript outcome = co_await staged_transcribe(clip);
  // Restores the saved setting, not simply true, because the caller may have turned throwing off
  // itself.
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return outcome;
}

}  // namespace dozez::asr
