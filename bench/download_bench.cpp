// Downloads. The digest of a 1 GiB archive already in the page cache against one OpenSSL call
// over the same bytes held in memory; and the peak resident memory of hashing and unpacking a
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
#include "support/resident.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;
using Clock = std::chrono::steady_clock;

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

// Each file digest is paired with one EVP_Digest call over the same bytes in memory, run just
// before it, so the ratio holds on a busy machine.
void BM_Sha256FileOverOneCall(benchmark::State& state) {
  const fs::path& path = random_file(kGiB);
  std::string memory(kGiB, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    in.read(memory.data(), static_cast<std::streamsize>(memory.size()));
  }
  if (!download::sha256_file(path)) state.SkipWithError("unreadable");  // into the page cache
  Clock::duration file_time{}, call_time{};
  for (auto _ : state) {
    state.PauseTiming();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const auto c0 = Clock::now();
    EVP_Digest(memory.data(), memory.size(), digest, &length, EVP_sha256(), nullptr);
    call_time += Clock::now() - c0;
    benchmark::DoNotOptimize(digest);
    state.ResumeTiming();
    const auto f0 = Clock::now();
    auto hex = download::sha256_file(path);
    file_time += Clock::now() - f0;
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["rate_over_one_call"] =
      std::chrono::duration<double>(call_time).count() / std::chrono::duration<double>(file_time).count();
}
BENCHMARK(BM_Sha256FileOverOneCall)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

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
    peak_mib = std::max(peak_mib, static_cast<double>(peak - before) / 1024.0);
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
