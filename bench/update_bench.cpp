// The self-update's download: a 200 MB archive from a release server on loopback, streamed to
// disk with the update's limits (its size cap, https-only redirects) and then hashed, against the
// reference: the plain client writing the same body to a file, then one digest of it. Run in
// pairs in one process, in alternating order, so the ratio holds on a busy machine; also the
// peak resident memory the update's path adds, which should not grow with the archive.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>

#include "download/digest.hpp"
#include "download/to_file.hpp"
#include "fakes/http_server.hpp"
#include "http_client/client.hpp"
#include "runtime/runtime.hpp"
#include "support/pairs.hpp"
#include "support/resident.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArchive = 200'000'000;

// The release server runs in a process of its own, so the peak measured here is the download's.
struct Setup {
  bench_support::Scratch scratch{"dozez-update-bench"};
  pid_t server_pid = -1;
  std::string url;
  std::uint64_t size = kArchive;
  std::unique_ptr<runtime::Runtime> rt;

  Setup() {
    int ports[2];
    if (::pipe(ports) != 0) throw std::runtime_error("pipe");
    server_pid = ::fork();  // before any thread of this process exists
    if (server_pid == 0) {
      ::close(ports[0]);
      std::string body(kArchive, '\0');
      std::mt19937_64 rng(7);
      for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(body.data() + i, &v, 8);
      }
      fakes::HttpServer server;
      server.on("/update.zip", [body = std::move(body)](const fakes::RecordedRequest&) {
        return fakes::Reply::text(200, body, "application/zip");
      });
      const unsigned short port = server.port();
      (void)!::write(ports[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::close(ports[1]);
    unsigned short port = 0;
    if (::read(ports[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no server");
    ::close(ports[0]);
    url = "http://127.0.0.1:" + std::to_string(port) + "/update.zip";
    rt = std::make_unique<runtime::Runtime>(2);
  }
  ~Setup() {
    rt.reset();
    ::kill(server_pid, SIGKILL);
    ::waitpid(server_pid, nullptr, 0);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

Clock::duration update_path(Setup& s, const fs::path& file) {
  std::atomic<std::uint64_t> received{0};
  const auto t0 = Clock::now();
  download::FileDownload d;
  d.url = s.url;
  d.path = file;
  d.received = &received;
  d.most_bytes = s.size;
  auto fetched = s.rt->block_on(download::to_file(std::move(d)));
  auto digest = download::sha256_file(file);
  const auto took = Clock::now() - t0;
  if (!fetched || !digest || received.load() != s.size) throw std::runtime_error("update download failed");
  return took;
}

Clock::duration reference_path(Setup& s, const fs::path& file) {
  const auto t0 = Clock::now();
  std::FILE* out = std::fopen(file.c_str(), "wb");
  http_client::ClientRequest request;
  request.url = s.url;
  request.on_data = [out](std::string_view bytes) { return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size(); };
  auto answer = http_client::Client().send(request);
  std::fclose(out);
  auto digest = download::sha256_file(file);
  const auto took = Clock::now() - t0;
  if (!answer || !digest) throw std::runtime_error("reference download failed");
  return took;
}

// Counters: update_ms and ref_update_ms (medians), time_over_reference (the median of the
// per-pair ratios, in alternating order) with its range; peak_mib, the most the update's path
// added to the resident size.
void BM_UpdateDownloadAndVerifyVsReference(benchmark::State& state) {
  Setup& s = setup();
  const fs::path file = s.scratch.root / "update.zip";
  double peak_mib = 0;
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          bench_support::reset_peak();
          const std::size_t before = bench_support::status_kib("VmRSS:");
          const Clock::duration took = update_path(s, file);
          const std::size_t peak = bench_support::status_kib("VmHWM:");
          peak_mib = std::max(peak_mib, static_cast<double>(peak > before ? peak - before : 0) / 1024.0);
          fs::remove(file);
          return std::chrono::duration<double, std::milli>(took).count();
        },
        [&] {
          const Clock::duration took = reference_path(s, file);
          fs::remove(file);
          return std::chrono::duration<double, std::milli>(took).count();
        });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kArchive));
  pairs.report(state, "update_ms", "time_over_reference");
  state.counters["peak_mib"] = peak_mib;
}
BENCHMARK(BM_UpdateDownloadAndVerifyVsReference)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace
