/*
 * Checks and repairs UTF-8 with ICU's U8_NEXT, stepping over ASCII bytes without it. Repair copies
 * good bytes in whole runs.
 */
#include "http/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace dozez::http {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

bool valid_utf8(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    // Moves i past the sequence, at least one byte even when it is ill-formed, so the loop ends; c
    // is then negative.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void append_repaired_utf8(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  std::int64_t clean_from = 0;  // start of the run of good bytes not yet copied
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // For "a", 0xFF, "b", start is 1: "a" is copied, U+FFFD follows, and the next run begins at
      // 2.
      out.append(bytes.data() + clean_from, static_cast<std::size_t>(start - clean_from));
      out.append(kReplacement);
      clean_from = i;
    }
  }
  // Clean input arrives here whole, as one append.
  out.append(bytes.data() + clean_from, static_cast<std::size_t>(length - clean_from));
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_repaired_utf8(out, bytes);
  return out;
}

}  // namespace dozez::http
