// A plain driver for the fuzz targets when no libFuzzer is at hand (the GCC build that
// `make test` runs). It feeds every file of the given corpus folders to the target, then a
// bounded stream of inputs mutated from them with a fixed-seed generator, so a run is
// repeatable. Flags follow libFuzzer's spelling so one command line serves both builds:
//   -runs=N             mutated inputs after the corpus (default 10000)
//   -max_total_time=S   stop the mutated inputs after S seconds (default 10)
//   -seed=N             the generator's seed (default 1)
//   -max_len=N          longest mutated input (default: 4096, or the longest seed if longer)
//   -close_fd_mask=M    1 silences standard output, 2 standard error, 3 both (default 3);
//                       the driver's own lines and failure reports still go to standard error
// Other flags are ignored. On a crash the input goes to "replay-crash-<target>" in the current
// folder and its start is printed in hex.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/check.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// What the crash handler writes out; set before each call into the target.
const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;
char g_crash_path[512] = "replay-crash";

void write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_text(const char* text) { write_all(fuzz::report_fd, text, std::strlen(text)); }

// Only async-signal-safe calls from here on.
void on_crash(int sig) {
  write_text("fuzz replay: crashed (signal ");
  char num[8];
  int n = 0;
  for (int v = sig; v > 0 && n < 7; v /= 10) num[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) write_all(fuzz::report_fd, &num[--n], 1);
  write_text(") on an input of ");
  char size_text[24];
  int m = 0;
  std::size_t s = g_current_size;
  do {
    size_text[m++] = static_cast<char>('0' + s % 10);
    s /= 10;
  } while (s > 0 && m < 23);
  while (m > 0) write_all(fuzz::report_fd, &size_text[--m], 1);
  write_text(" bytes, saved as ");
  write_text(g_crash_path);
  write_text("; it starts:\n");
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < g_current_size && i < 512; ++i) {
    const char pair[2] = {kDigits[g_current[i] >> 4], kDigits[g_current[i] & 15]};
    write_all(fuzz::report_fd, pair, 2);
  }
  write_text("\n");
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    write_all(fd, g_current, g_current_size);
    ::close(fd);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void run_one(const Bytes& input) {
  // A copy of exactly the input's size, so a read past its end is a read past the allocation.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(input.size(), 1)]);
  std::copy(input.begin(), input.end(), copy.get());
  g_current = copy.get();
  g_current_size = input.size();
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  g_current = nullptr;
  g_current_size = 0;
}

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::uint8_t, 16> kInterestingBytes = {0x00, 0x01, 0x20, 0x7F, 0x80, 0xFF, 0xFD, 0xFE,
                                                            0xEF, '\n', '\r', '"', '\\', '{', '[', ':'};
constexpr std::array<std::uint64_t, 12> kInterestingNumbers = {
    0, 1, 0x7F, 0xFC, 0xFD, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 0x100000000ull, 0x7FFFFFFFFFFFFFFFull,
    0xFFFFFFFFFFFFFFFFull};
constexpr std::array<std::string_view, 18> kTokens = {
    "null", "true", "false", "-0", "1e308", "18446744073709551616", "\\u0000", "\\ud800", "\xF0\x9F\x98\x80",
    "\xC3", "data: ", "[DONE]", "\r\n", "VMEM1", "VKS1", "bitcoincash:", "{\"a\":", "[[[["};

Bytes mutate(const std::vector<Bytes>& corpus, Random& rng, std::size_t max_len) {
  Bytes out;
  if (corpus.empty() || rng.below(16) == 0) {
    out.resize(rng.below(std::min<std::size_t>(max_len, 256) + 1));
    for (auto& b : out) b = static_cast<std::uint8_t>(rng.next());
    return out;
  }
  out = corpus[rng.below(corpus.size())];
  const std::size_t steps = 1 + rng.below(4);
  for (std::size_t step = 0; step < steps; ++step) {
    switch (rng.below(10)) {
      case 0:
        if (!out.empty()) out[rng.below(out.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:
        if (!out.empty()) out[rng.below(out.size())] = static_cast<std::uint8_t>(rng.next());
        break;
      case 2:
        if (!out.empty()) out[rng.below(out.size())] = kInterestingBytes[rng.below(kInterestingBytes.size())];
        break;
      case 3: {
        const std::size_t at = rng.below(out.size() + 1);
        const std::size_t n = 1 + rng.below(8);
        Bytes add(n);
        for (auto& b : add) b = static_cast<std::uint8_t>(rng.next());
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
        break;
      }
      case 4:
        if (!out.empty()) {
          const std::size_t at = rng.below(out.size());
          const std::size_t n = 1 + rng.below(std::min<std::size_t>(out.size() - at, 16));
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5:
        if (!out.empty()) {
          const std::size_t from = rng.below(out.size());
          const std::size_t n = 1 + rng.below(std::min<std::size_t>(out.size() - from, 32));
          const Bytes chunk(out.begin() + static_cast<std::ptrdiff_t>(from),
                            out.begin() + static_cast<std::ptrdiff_t>(from + n));
          const std::size_t at = rng.below(out.size() + 1);
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
        }
        break;
      case 6: {
        const Bytes& other = corpus[rng.below(corpus.size())];
        const std::size_t keep = rng.below(out.size() + 1);
        const std::size_t from = rng.below(other.size() + 1);
        out.resize(keep);
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 7: {
        const std::size_t width = std::size_t{1} << rng.below(4);
        if (out.size() >= width) {
          const std::size_t at = rng.below(out.size() - width + 1);
          const std::uint64_t v = kInterestingNumbers[rng.below(kInterestingNumbers.size())];
          for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        break;
      }
      case 8: {
        const std::string_view token = kTokens[rng.below(kTokens.size())];
        const std::size_t at = rng.below(out.size() + 1);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
        break;
      }
      default:
        out.resize(rng.below(out.size() + 1));
        break;
    }
  }
  if (out.size() > max_len) out.resize(max_len);
  return out;
}

bool read_file(const fs::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string_view flag_value(std::string_view arg, std::string_view name) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return {};
  return arg.substr(name.size() + 1);
}

std::uint64_t number(std::string_view text, std::uint64_t fallback) {
  if (text.empty()) return fallback;
  return std::strtoull(std::string(text).c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::uint64_t runs = 10000;
  double max_seconds = 10;
  std::uint64_t seed = 1;
  std::size_t max_len = 0;
  int close_mask = 3;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-")) {
      if (auto v = flag_value(arg, "-runs"); !v.empty()) runs = number(v, runs);
      if (auto v = flag_value(arg, "-max_total_time"); !v.empty()) max_seconds = static_cast<double>(number(v, 10));
      if (auto v = flag_value(arg, "-seed"); !v.empty()) seed = number(v, seed);
      if (auto v = flag_value(arg, "-max_len"); !v.empty()) max_len = number(v, 0);
      if (auto v = flag_value(arg, "-close_fd_mask"); !v.empty()) close_mask = static_cast<int>(number(v, 3));
      continue;
    }
    inputs.emplace_back(arg);
  }

  const std::string target = fs::path(argv[0]).filename().string();
  std::snprintf(g_crash_path, sizeof g_crash_path, "replay-crash-%s", target.c_str());

  std::vector<fs::path> files;
  for (const auto& p : inputs) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());

  std::vector<Bytes> corpus;
  std::size_t longest = 0;
  for (const auto& f : files) {
    Bytes b;
    if (!read_file(f, b)) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", f.c_str());
      return 2;
    }
    longest = std::max(longest, b.size());
    corpus.push_back(std::move(b));
  }
  if (max_len == 0) max_len = std::max<std::size_t>(4096, longest);

  // The code under test may print (the console); keep our own line to report on.
  fuzz::report_fd = ::dup(2);
  if (fuzz::report_fd < 0) fuzz::report_fd = 2;
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    if (close_mask & 1) ::dup2(null_fd, 1);
    if (close_mask & 2) ::dup2(null_fd, 2);
    ::close(null_fd);
  }
  // The handler runs on a stack of its own, so a stack overflow is reported too.
  static std::vector<char> alt_stack(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }

  const auto start = std::chrono::steady_clock::now();
  for (const auto& input : corpus) run_one(input);

  Random rng(seed);
  std::uint64_t done = 0;
  for (; done < runs; ++done) {
    if ((done & 63) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= max_seconds) {
      break;
    }
    run_one(mutate(corpus, rng, max_len));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char line[256];
  std::snprintf(line, sizeof line, "fuzz replay: %s: %zu corpus inputs and %llu generated inputs in %.2f s\n",
                target.c_str(), corpus.size(), static_cast<unsigned long long>(done), seconds);
  write_text(line);
  return 0;
}
