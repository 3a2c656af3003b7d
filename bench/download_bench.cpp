// Downloads. The digest of a 1 GiB archive already in the page cache against one OpenSSL call
// over the same bytes held in memory, in alternating pairs; and the peak resident memory of hashing and unpacking a
// 100 MB and a 1 GB archive, which should not grow with the archive.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "download/digest.hpp"
#include "download/unzip.hpp"
#include "support/pairs.hpp"
#include "support/resident.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;

using bench_support::Scratch;

const Scratch& scratch() {
  static const Scratch s("dozez-download-bench");
  return s;
}

void fill_random(std::string& out, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
}

// A file of `bytes` incompressible bytes, written once per size.
const fs::path& random_file(std::size_t bytes) {
  static std::map<std::size_t, fs::path> made;
  auto& path = made[bytes];
  if (path.empty()) {
    path = scratch().root / ("random-" + std::to_string(bytes));
    std::ofstream out(path, std::ios::binary);
    std::string block(std::size_t{64} << 20, '\0');
    for (std::size_t done = 0; done < bytes; done += block.size()) {
      fill_random(block, done);
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
  }
  return path;
}

using bench_support::reset_peak;
using bench_support::status_kib;

constexpr std::size_t kGiB = std::size_t{1} << 30;

// The file's digest and one EVP_Digest call over the same bytes in memory, timed in pairs in
// alternating order. Counters: file_GBps and ref_file_GBps (medians), rate_over_one_call (the
// median of the per-pair ratios) with its range.
void BM_Sha256FileVsOneCall(benchmark::State& state) {
  const fs::path& path = random_file(kGiB);
  std::string memory(kGiB, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    in.read(memory.data(), static_cast<std::streamsize>(memory.size()));
  }
  if (!download::sha256_file(path)) state.SkipWithError("unreadable");  // into the page cache
  const auto gb_per_second = [](double ms) { return static_cast<double>(kGiB) / 1e9 / (ms / 1000); };
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          return gb_per_second(bench_support::millis_of([&] {
            auto hex = download::sha256_file(path);
            benchmark::DoNotOptimize(hex);
          }));
        },
        [&] {
          return gb_per_second(bench_support::millis_of([&] {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_Digest(memory.data(), memory.size(), digest, &length, EVP_sha256(), nullptr);
            benchmark::DoNotOptimize(digest);
          }));
        });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kGiB));
  pairs.report(state, "file_GBps", "rate_over_one_call");
}
BENCHMARK(BM_Sha256FileVsOneCall)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// An archive holding one stored (uncompressed) entry of `bytes` random bytes.
const fs::path& archive_of(std::size_t bytes) {
  static std::map<std::size_t, fs::path> made;
  auto& path = made[bytes];
  if (path.empty()) {
    path = scratch().root / ("pack-" + std::to_string(bytes) + ".zip");
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    zip_source_t* source = zip_source_file(za, random_file(bytes).c_str(), 0, -1);
    const zip_int64_t index = zip_file_add(za, "engines/model.bin", source, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_close(za);
  }
  return path;
}

// Peak resident memory above the start while one archive is hashed and unpacked, in MiB.
void BM_VerifyAndUnpackPeakMemory(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1'000'000;
  const fs::path& archive = archive_of(bytes);
  const fs::path target = scratch().root / "sidecars";
  double peak_mib = 0;
  for (auto _ : state) {
    reset_peak();
    const std::size_t before = status_kib("VmRSS:");
    auto digest = download::sha256_file(archive);
    auto unpacked = download::extract_zip(archive, target);
    if (!digest || !unpacked) state.SkipWithError("failed");
    const std::size_t peak = status_kib("VmHWM:");
    // The peak can sit below the start when pages were given back since the reset.
    peak_mib = std::max(peak_mib, static_cast<double>(peak > before ? peak - before : 0) / 1024.0);
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_mib"] = peak_mib;
}
BENCHMARK(BM_VerifyAndUnpackPeakMemory)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
