#pragma once
// A large file fetched over HTTP straight to disk, piece by piece, optionally resuming a partial
// file with a ranged request. Shared by the voice engine pack and the self-update, which word
// its failures each in their own way. Both fetch a release file of a known size that is run once
// installed, so every download is held to that size and follows redirects to https only.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/clock.hpp"

namespace dozez::download {

// The longest wait for the response head, and then for each piece of the body.
inline constexpr std::chrono::seconds kSilence{60};

struct FileDownload {
  std::string url;
  std::filesystem::path path;
  // Above 0: ask for the bytes from here on; a 206 answer is appended to the file as it stands.
  // Any other 2xx answer (or offset 0) empties the file first.
  std::uint64_t offset = 0;
  // Bytes of the download on disk, published once the head is taken (`offset` when a 206 answer
  // is appended, else 0) and after each piece is written. The caller keeps it alive. Required.
  std::atomic<std::uint64_t>* received = nullptr;
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  runtime::Clock::duration silence = kSilence;
  // The most bytes the file may reach (the release's size; required): a body announced or sent
  // past it is stopped and the file removed (Failure::too_large), so it never fills the disk.
  std::uint64_t most_bytes = 0;
};

enum class Failure {
  unreachable,   // no connection, or no response head within the silence limit; detail says why
  answered,      // a status outside 200-299; `status` holds it
  cannot_write,  // the file could not be opened for writing; detail is the system's text
  stalled,       // the body fell silent for the whole limit
  broke,         // the body stream failed; detail is the client's text
  write_failed,  // a piece could not be written; detail is the system's text
  too_large,     // the body passed most_bytes, or its length said it would; the file is gone
};

struct DownloadError {
  Failure kind = Failure::unreachable;
  std::string detail;
  long status = 0;
};

// Fetches `d.url` into `d.path`. The file is closed in every outcome; what was written stays,
// except after too_large. A redirect to anything but https ends the download as unreachable.
// The file work runs on the blocking pool with the exchange.
boost::asio::awaitable<std::expected<void, DownloadError>> to_file(FileDownload d);

// How one kind of download words its failures to the owner.
struct Wording {
  std::string what;          // "download" gives "cannot reach the download: ", "download answered "
  std::string stalled;       // the whole text of a stall
  std::string press_to;      // "press download to resume", after a broken body
  std::string too_large;     // the whole text of a body larger than most_bytes
};

// The owner's text of a failure, for instance "download answered 404 Not Found".
std::string describe(const DownloadError& error, const Wording& wording);

}  // namespace dozez::download
