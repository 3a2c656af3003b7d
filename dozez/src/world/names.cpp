/*
 * Turns what an owner types into a name, or into nothing when it does not look like one.
 * parse_naming finds a naming phrase in the lower-cased line and hands the rest to clean_name,
 * which trims, checks, splits and capitalises it. Characters are read through ICU, so names
 * outside ASCII work too.
 */
#include "world/names.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "text/text.hpp"
#include "vesk/text.hpp"
#include "world/keywords.hpp"

namespace dozez::world {

namespace {

// Stripped at both ends of a name, repeatedly.
constexpr std::string_view kEdgePunctuation = ".!?,;:'\" ";
// Left inside, these mark a sentence rather than a name: "sam, welcome" is not a name.
constexpr std::string_view kSentencePunctuation = "!?,;:\"";

// Words split at runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text) {
  const std::string collapsed = text::collapse_white_space(text);
  std::vector<std::string> words;
  for (std::size_t start = 0; start < collapsed.size();) {
    // The last word has no space after it, so the minimum turns npos into the text's length. For
    // "sam lee" the ends are 3 and 7, and `start` then becomes 8, which stops the loop.
    const std::size_t end = std::min(collapsed.find(' ', start), collapsed.size());
    words.push_back(collapsed.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool starts_with_letter(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0;
  UChar32 c;
  // U8_NEXT reads a byte before it looks at the length, so the text must not be empty; clean_name
  // has checked that. Malformed input gives a negative `c`.
  U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Alphabetic also takes in letter numbers such as "Ⅻ" and some combining marks.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0;
}

}  // namespace

std::string capitalize_first(std::string_view word) {
  if (word.empty()) return {};
  const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, static_cast<std::int32_t>(word.size()), c);
  if (c < 0) return std::string(word);
  icu::UnicodeString first(c);
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "i" would become a dotted capital.
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  // `i` now stands after the first character, counted in bytes: for "ßa" it is 2, and the result
  // is "SSa".
  out.append(word.substr(static_cast<std::size_t>(i)));
  return out;
}

std::vector<std::string> capitalized_words(std::span<const std::string> words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(capitalize_first(w));
  return out;
}

std::optional<std::string> clean_name(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  const std::string_view stripped = strip_edges(vesk::text::trim_white_space(text), kEdgePunctuation);
  if (stripped.empty()) return std::nullopt;
  // Counted before white space is collapsed, so a run of spaces between two words counts in full.
  if (text::count_chars(stripped) > kMaxNameChars) return std::nullopt;
  const auto words = split_white_space(stripped);
  if (words.size() > kMaxNameWords) return std::nullopt;
  if (!starts_with_letter(stripped)) return std::nullopt;
  // Full stops and apostrophes may stay inside, so "o'neil" passes and becomes "O'neil".
  if (stripped.find_first_of(kSentencePunctuation) != std::string_view::npos) return std::nullopt;
  std::string name;
  for (const auto& w : capitalized_words(words)) {
    if (!name.empty()) name += ' ';
    name += w;
  }
  return name;
}

std::optional<std::string> parse_naming(std::string_view text) {
  const std::string lowered = vesk::text::to_lower(text);
  // The order of the phrases decides, not their place in the line, and only the first occurrence
  // of each is tried.
  for (const std::string_view phrase : NAMING_PHRASES) {
    const auto at = lowered.find(phrase);
    if (at == std::string::npos) continue;
    // The offset belongs to the lower-cased copy, whose byte lengths can differ from the
    // original's, so the rest is cut from that copy. Inner capitals are lost: "McGregor" comes out
    // as "Mcgregor".
    if (auto name = clean_name(std::string_view(lowered).substr(at + phrase.size()))) return name;
  }
  return std::nullopt;
}

}  // namespace dozez::world
