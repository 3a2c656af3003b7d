// Backups. An unchanged mirror pass over 10,000 files against the bare metadata walk no pass can
// avoid (a look at each file and at its copy); the export of a 100 MB Vesk (an incompressible
// memory log and voice clips) against plain deflate of the same bytes at the same level, with the
// export's peak memory beside the folder's size. Each is timed in pairs with its reference, in
// alternating order; the counters give the medians and the median of the per-pair ratios with
// its range.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/export.hpp"
#include "mirror/mirror.hpp"
#include "support/pairs.hpp"
#include "support/resident.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;  // 10,000 files
constexpr std::size_t kClips = 40;
constexpr std::size_t kClipBytes = 1u << 20;
constexpr std::size_t kMemoryBytes = 60u << 20;
constexpr std::size_t kRecordBytes = 4096;

using bench_support::Scratch;

const Scratch& scratch() {
  static const Scratch s("dozez-backup-bench");
  return s;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The data directory of 10,000 small files, already mirrored once.
struct MirrorFixture {
  fs::path data = scratch().root / "mirror/data";
  fs::path target = scratch().root / "mirror/copy";
  mirror::MirrorState mirror{data};

  MirrorFixture() {
    for (int f = 0; f < kFolders; ++f) {
      for (int i = 0; i < kFilesPerFolder; ++i) {
        write_file(data / "vesks" / ("v" + std::to_string(f)) / ("f" + std::to_string(i)),
                   std::string(200, static_cast<char>('a' + i % 26)));
      }
    }
    write_file(data / "daemon.json", R"({"mirrorDir": ")" + target.string() + R"("})");
    if (mirror.sync_once() != kFolders * kFilesPerFolder + 1) throw std::runtime_error("first pass");
  }
};

MirrorFixture& mirror_fixture() {
  static MirrorFixture f;
  return f;
}

// What every pass must do at least: list each folder, look at each file and at its copy.
std::size_t walk(const fs::path& src, const fs::path& dst) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(src)) {
    struct stat s {}, d {};
    ::lstat(entry.path().c_str(), &s);
    const fs::path copy = dst / entry.path().filename();
    if (S_ISDIR(s.st_mode)) {
      files += walk(entry.path(), copy);
      continue;
    }
    ::stat(copy.c_str(), &d);
    files += s.st_size == d.st_size ? 1 : 0;
  }
  return files;
}

void BM_MirrorUnchangedPassVsWalk(benchmark::State& state) {
  auto& f = mirror_fixture();
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.time([&] { if (f.mirror.sync_once() != 0) state.SkipWithError("an unchanged pass copied"); },
               [&] { benchmark::DoNotOptimize(walk(f.data, f.target / "data")); });
  }
  pairs.report(state, "pass_ms", "per_walk");
}
BENCHMARK(BM_MirrorUnchangedPassVsWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// A Vesk of 100 MB: a memory log of whole 4 KiB records and 40 voice clips, all random.
struct VeskFixture {
  fs::path data = scratch().root / "export/data";
  std::vector<std::string> files;  // the same bytes, for the reference
  std::size_t bytes = 0;

  VeskFixture() {
    std::mt19937_64 rng(7);
    const fs::path home = data / "vesks/bench";
    write_file(home / "state.json", R"({"name": "Bench", "mint_txid": null})");
    std::string log = "VMEM1";
    while (log.size() < kMemoryBytes) {
      const std::string body = random_bytes(rng, kRecordBytes);
      for (int i = 0; i < 4; ++i) log += static_cast<char>((kRecordBytes >> (8 * i)) & 0xFF);
      log += body;
    }
    write_file(home / "memory.vmem", log);
    files.push_back(std::move(log));
    for (std::size_t i = 0; i < kClips; ++i) {
      std::string clip = random_bytes(rng, kClipBytes);
      write_file(home / "voices" / ("clip" + std::to_string(i) + ".wav"), clip);
      files.push_back(std::move(clip));
    }
    for (const auto& f : files) bytes += f.size();
  }
};

VeskFixture& vesk_fixture() {
  static VeskFixture f;
  return f;
}

using bench_support::reset_peak;
using bench_support::status_kib;

// Plain deflate of the same bytes, already in memory, at the same level and with the memory level
// libzip asks of zlib (9): the floor, so the ratio shows only what the export adds.
bool plain_deflate(const std::vector<std::string>& files, int level) {
  std::string out;
  for (const std::string& bytes : files) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&z, bytes.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    deflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
    if (!done) return false;
  }
  return true;
}

// Each export is paired with a plain deflate of the same bytes.
void BM_ExportVeskVsPlainDeflate(benchmark::State& state) {
  auto& f = vesk_fixture();
  const backup::EntryOptions options;
  double peak_ratio = 0;
  bench_support::Pairs pairs;
  for (auto _ : state) {
    const auto exporting = [&] {
      reset_peak();
      const std::size_t before = status_kib("VmRSS:");
      std::expected<backup::Archive, std::string> archive;
      const double ms = bench_support::millis_of([&] { archive = backup::export_vesk(f.data, "bench"); });
      const std::size_t peak = status_kib("VmHWM:");
      const double added = static_cast<double>(peak > before ? peak - before : 0) * 1024.0;
      peak_ratio = std::max(peak_ratio, added / static_cast<double>(f.bytes));
      if (!archive) state.SkipWithError(archive.error().c_str());
      return ms;
    };
    const auto deflating = [&] {
      return bench_support::millis_of([&] {
        if (!plain_deflate(f.files, static_cast<int>(options.level))) state.SkipWithError("deflate");
      });
    };
    pairs.take(exporting, deflating);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["deflate_level"] = options.level;
  state.counters["peak_over_folder"] = peak_ratio;
  pairs.report(state, "export_ms", "over_plain_deflate");
}
BENCHMARK(BM_ExportVeskVsPlainDeflate)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
