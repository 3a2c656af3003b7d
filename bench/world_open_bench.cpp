// Opening a World whose memory log holds 10,000 entries, as an unlock does for each Vesk: keys
// from the phrase, the memory file read and decoded, every entry verified on every hardware
// thread, state and settings read, the simulated chain built.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/memory_file.hpp"
#include "vesk/memory.hpp"
#include "vesk/seed.hpp"
#include "world/open.hpp"

namespace fs = std::filesystem;
using namespace dozez;

namespace {

constexpr std::size_t kEntries = 10'000;

struct VeskOnDisk {
  VeskOnDisk()
      : data(fs::temp_directory_path() / ("dozez-world-bench-" + std::to_string(::getpid()))),
        phrase(vesk::seed::clone_phrase(vesk::seed::generate_phrase())) {
    const auto parsed = vesk::seed::parse_phrase(phrase.view());
    const auto key = vesk::seed::derive_key(*parsed, 0, "");
    home = data / "vesks" / "bench";
    fs::create_directories(home);
    const auto lanes =
        vesk::memory::lane_keys(world::lane_secret(vesk::seed::to_seed(*parsed, ""), 0));
    vesk::memory::MemoryLog log;
    std::string file(store::kMemoryMagic);
    for (std::size_t i = 0; i < kEntries; ++i) {
      std::string line = "owner: entry " + std::to_string(i) + " - what did we talk about? ";
      line.resize(120, '.');
      const auto kind = i % 2 == 0 ? vesk::memory::MemoryKind::Conversation
                                   : vesk::memory::MemoryKind::Knowledge;
      if (!vesk::memory::append(log, lanes, key->private_key(), kind, vesk::as_bytes(line), i)) {
        std::abort();
      }
      const vesk::Bytes encoded = vesk::memory::encode_entry(log.back());
      for (int b = 0; b < 4; ++b) file += static_cast<char>((encoded.size() >> (8 * b)) & 0xFF);
      file.append(encoded.begin(), encoded.end());
    }
    std::ofstream(home / store::kMemoryFile, std::ios::binary) << file;
    ::setenv("VESKS_CHAIN", "sim", 1);
  }
  ~VeskOnDisk() {
    std::error_code ec;
    fs::remove_all(data, ec);
  }

  fs::path data;
  fs::path home;
  vesk::SecureString phrase;
  vesk::SecretKey oracle = vesk::SecretKey::generate();
  // No executor: the benchmark never starts the World's tasks.
  world::WorldContext context{world::EventSender(16), {}};
};

// The open's console line ("chain backend = Sim") kept out of the benchmark's table.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

static void BM_WorldOpen10k(benchmark::State& state) {
  static const VeskOnDisk vesk;
  QuietStdout quiet;
  for (auto _ : state) {
    auto opened = world::open(vesk.data, vesk.home, vesk.phrase, vesk.oracle, 0, vesk.context);
    if (!opened || (*opened)->state().lock()->memory.log.size() != kEntries) {
      state.SkipWithError("the World did not open with its memory");
    }
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorldOpen10k)->Unit(benchmark::kMillisecond)->UseRealTime();
