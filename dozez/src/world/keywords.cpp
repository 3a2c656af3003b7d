/*
 * Turns a line typed by the owner into a decision by comparing its lower-cased form with phrase
 * tables. is_greeting and intent_of compare characters directly, while consents and
 * confirms_origin split the line with words_of and look for table entries through holds_any.
 * Entries pass through words_of as well, so both sides agree on case, apostrophes and separators.
 */
#include "world/keywords.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "vesk/text.hpp"

namespace dozez::world {

namespace {

constexpr std::string_view kApostrophe = "'";
constexpr std::string_view kNegatedEnding = "n't";

bool is_word_char(UChar32 c) {
  if (c == U'\'') return true;
  // Marks count so that a letter followed by a combining accent stays within one word.
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

bool word_matches(std::string_view entry_word, std::string_view line_word) {
  // "don't" matches this entry, "dont" does not.
  if (entry_word == kNegatedEnding) return line_word.ends_with(kNegatedEnding);
  return entry_word == line_word;
}

}  // namespace

std::string_view strip_edges(std::string_view text, std::string_view chars) {
  const auto begin = text.find_first_not_of(chars);
  // Returning here for text made up only of `chars` guarantees that find_last_not_of below finds a
  // character.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

std::string_view trim_greeting(std::string_view text) { return strip_edges(text, ".!? "); }

bool contains_any(std::string_view text, std::span<const std::string_view> entries) {
  return std::ranges::any_of(entries, [&](std::string_view e) { return text.find(e) != std::string_view::npos; });
}

bool greets(std::string_view text, std::string_view greeting) {
  if (!text.starts_with(greeting)) return false;
  if (text.size() == greeting.size()) return true;
  const char next = text[greeting.size()];
  // Keeps "hi" from matching "history" while "hi, you" still counts.
  return next == ' ' || next == ',';
}

bool is_greeting(std::string_view line) {
  const std::string lowered = vesk::text::to_lower(vesk::text::trim_white_space(line));
  // `g` is a view into `lowered`, which must stay alive while it is used. "  Hello!! " becomes
  // "hello!!" and then "hello".
  const std::string_view g = trim_greeting(lowered);
  return std::ranges::any_of(GREETINGS, [&](std::string_view greeting) { return greets(g, greeting); });
}

Intent intent_of(std::string_view line) {
  const std::string lowered = vesk::text::to_lower(line);
  // The order settles lines that fit several tables: "blockchain" holds both "block" and "chain"
  // and gives Memory, because that table is tried before the sync words.
  if (contains_any(lowered, WALLET_WORDS)) return Intent::Wallet;
  if (contains_any(lowered, MEMORY_WORDS)) return Intent::Memory;
  if (contains_any(lowered, SYNC_WORDS)) return Intent::Vitals;
  return Intent::None;
}

std::vector<std::string> words_of(std::string_view line) {
  const std::string lowered = vesk::text::to_lower(line);
  const auto* s = reinterpret_cast<const std::uint8_t*>(lowered.data());
  const auto length = static_cast<std::int32_t>(lowered.size());
  std::vector<std::string> words;
  std::string word;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    UChar32 c;
    // Moves `i` past the whole character, which is why the loop header has no increment. Malformed
    // UTF-8 gives a negative `c` and so acts as a separator.
    U8_NEXT(s, i, length, c);
    if (c == 0x2019 || c == 0x02BC) {
      word += kApostrophe;
    } else if (c >= 0 && is_word_char(c)) {
      word.append(lowered, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before the next word
      // starts.
      word.clear();
    }
  }
  // A line that ends in a word has no separator to push it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool holds_entry(const std::vector<std::string>& words, std::string_view entry) {
  // The entry is split the way the line is, which drops its edge spaces and commas.
  const std::vector<std::string> wanted = words_of(entry);
  if (wanted.empty() || wanted.size() > words.size()) return false;
  // Slides the entry along the line: for "do it" in "please do it now", start 0 fails on "please"
  // and start 1 matches.
  for (std::size_t start = 0; start + wanted.size() <= words.size(); ++start) {
    bool all = true;
    for (std::size_t k = 0; k < wanted.size() && all; ++k) all = word_matches(wanted[k], words[start + k]);
    if (all) return true;
  }
  return false;
}

bool holds_any(const std::vector<std::string>& words, std::span<const std::string_view> entries) {
  return std::ranges::any_of(entries, [&](std::string_view e) { return holds_entry(words, e); });
}

bool holds_negation(const std::vector<std::string>& words) {
  return std::ranges::any_of(words, [](const std::string& w) {
    return w.ends_with(kNegatedEnding) || std::ranges::find(NEGATION_WORDS, w) != NEGATION_WORDS.end();
  });
}

bool consents(std::string_view line) {
  const auto words = words_of(line);
  // "yes, but don't" holds the entry "yes", yet "don't" vetoes it and the result is false.
  return holds_any(words, CONSENT_WORDS) && !holds_negation(words);
}

OriginAnswer confirms_origin(std::string_view line) {
  const auto words = words_of(line);
  // Checked before the confirmations, so "yes, but change the name" reshapes although "yes" is a
  // confirmation phrase.
  if (holds_any(words, RESHAPE_MARKERS) || holds_negation(words)) return OriginAnswer::Reshape;
  return holds_any(words, CONFIRM_PHRASES) ? OriginAnswer::Seal : OriginAnswer::Reshape;
}

}  // namespace dozez::world
