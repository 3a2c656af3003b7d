#pragma once
// Names as the owner gives them: tidied, limited and capitalised. Pure: no World, no locks.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dozez::world {

inline constexpr std::size_t kMaxNameChars = 24;  // Unicode scalar values
inline constexpr std::size_t kMaxNameWords = 2;

// `word` with its first character replaced by its full upper-case mapping ("ß" becomes "SS");
// the rest unchanged. Expects valid UTF-8.
std::string capitalize_first(std::string_view word);

// capitalize_first of every word, in order.
std::vector<std::string> capitalized_words(std::span<const std::string> words);

// The tidied name, or nothing when the text cannot be a name. White space trimmed, then
// . ! ? , ; : ' " and space stripped at both ends; at most 24 characters and 2 words; the first
// character an ASCII letter or an Alphabetic character. A comma, semicolon, colon, exclamation or
// question mark or double quote left inside makes it a sentence, not a name; invalid UTF-8 is no
// name either. Each word capitalised, joined by one space; inner capitals survive ("McGregor").
std::optional<std::string> clean_name(std::string_view text);

// The name after the first naming phrase (NAMING_PHRASES in order) whose rest of the lower-cased
// line cleans to a name; nothing when none does.
std::optional<std::string> parse_naming(std::string_view text);

}  // namespace dozez::world
