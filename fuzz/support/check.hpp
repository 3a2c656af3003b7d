#pragma once
// What every fuzz target shares: the entry point libFuzzer calls, a check that stops the run
// with a message when a property fails, and a small reader that turns the fuzzer's bytes into
// structured values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Where failure messages go; the replay driver points it at its own copy of standard error
// because it silences the code under test.
extern int report_fd;

[[noreturn]] void fail(const char* condition, const char* file, int line, std::string_view detail = {});

// Stops with a message (and a crash file from libFuzzer or the replay driver) when a property
// does not hold. Unlike assert it stays on in every build.
#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__);       \
  } while (0)
#define FUZZ_CHECK_MSG(cond, detail)                                \
  do {                                                              \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// Takes values off the front of the input; once the bytes run out every value is zero or empty,
// so a target never needs to check.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  bool flag() { return (byte() & 1) != 0; }
  template <class T>
  T integer() {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(byte()) << (8 * i)));
    return v;
  }
  // A number in [0, limit].
  std::size_t below_or_at(std::size_t limit) {
    if (limit == 0) return 0;
    return integer<std::uint32_t>() % (limit + 1);
  }
  // Up to `max` bytes, the length taken from the input first.
  std::vector<std::uint8_t> bytes(std::size_t max) {
    const std::size_t n = std::min(below_or_at(max), rest_.size());
    std::vector<std::uint8_t> out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
    rest_ = rest_.subspan(n);
    return out;
  }
  std::string text(std::size_t max) {
    const auto b = bytes(max);
    return std::string(b.begin(), b.end());
  }
  template <std::size_t N, class Array>
  void fill(Array& out) {
    for (std::size_t i = 0; i < N; ++i) out[i] = byte();
  }
  std::span<const std::uint8_t> rest() {
    const auto r = rest_;
    rest_ = {};
    return r;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Two-digit lowercase hex of up to `max` bytes, for failure messages.
std::string hex_preview(std::span<const std::uint8_t> bytes, std::size_t max = 64);

}  // namespace fuzz
