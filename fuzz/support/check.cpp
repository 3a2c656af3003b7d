#include "support/check.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

// Present when a sanitizer runtime is linked in (the libFuzzer build); prints where libFuzzer
// keeps its output even when the code under test has its standard error closed.
extern "C" void __sanitizer_report_error_summary(const char* error_summary) __attribute__((weak));

namespace fuzz {

int report_fd = 2;

void fail(const char* condition, const char* file, int line, std::string_view detail) {
  std::string message = std::string("fuzz property failed: ") + condition + " (" + file + ":" + std::to_string(line) + ")";
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  if (__sanitizer_report_error_summary != nullptr) __sanitizer_report_error_summary(message.c_str());
  message += '\n';
  [[maybe_unused]] const auto written = ::write(report_fd, message.data(), message.size());
  std::abort();
}

std::string hex_preview(std::span<const std::uint8_t> bytes, std::size_t max) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  if (bytes.size() > max) out += "...";
  return out;
}

}  // namespace fuzz
