#pragma once
// Reading JSON text. Two roads:
//  - parse_tree / parse_generic: any valid JSON into a nlohmann::json (a later duplicate key
//    wins), in one pass linear in the text's size; refused on bad syntax, invalid UTF-8 or nesting
//    deeper than kMaxDepth. For settings sections, peers' answers and other loosely shaped values.
//  - read_events: the text as a stream of events in reading order, for a reader that acts as
//    the bytes come and stops at its first fault without building a tree. The strict reader of
//    typed records (json/record.hpp) is built on it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/write.hpp"

namespace dozez::json {

// 1-based line; 1-based column counted in characters (0 when nothing was read on the line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class Fault {
  syntax,  // the text is no JSON (or, for a record read in the array form, holds more elements)
  shape,   // well-formed JSON of the wrong shape for the record
};

struct ReadError {
  std::string message;  // the whole text, ending "at line L column C"
  std::string key;      // path of the field at fault ("tts.idleSecs", "[1].index"); empty when none
  Position position;
  Fault fault = Fault::syntax;
};

// The tree of `text`, or why not: the library's text without its "[json.exception...]" tag
// ("parse error at line 1, column 1: ..."; what it quotes of the text made valid UTF-8), or
// "value nests deeper than 512 levels" (values written back recurse once per level, so a peer's
// answer nested a hundred thousand deep must never get through).
std::expected<nlohmann::json, std::string> parse_tree(std::string_view text);

// parse_tree without the reason.
std::optional<nlohmann::json> parse_generic(std::string_view text);

// A JSON integer that is not negative, whichever way the reader stored it; nothing for any other
// value (a negative or fractional number, text, null).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// The member `key` of an object; null when `value` is no object or has no such member. For
// reading what a peer sent, where a missing or odd field counts as absent.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// " at line L column C", the tail of every reader's message.
std::string position_suffix(Position p);

// The position of the character that holds byte `end - 1` of `text` (a continuation byte
// belongs to the character it continues); {1, 0} when `end` is 0.
Position position_at(std::string_view text, std::size_t end);

// The events of one JSON value, in the order of the text. `end` is how many bytes of the text
// had been read when the token was complete: position_at(text, end) is its last character.
// Every callback may return false to stop the reading; the handler keeps its own reason.
class Events {
 public:
  virtual ~Events() = default;
  virtual bool null(std::size_t end) = 0;
  virtual bool boolean(bool value, std::size_t end) = 0;
  virtual bool negative_integer(std::int64_t value, std::size_t end) = 0;
  virtual bool unsigned_integer(std::uint64_t value, std::size_t end) = 0;
  // A number written with a fraction or an exponent, or an integer beyond 64 bits.
  virtual bool floating(double value, std::string_view written, std::size_t end) = 0;
  // The decoded text; the handler may take it.
  virtual bool string(std::string& value, std::size_t end) = 0;
  virtual bool key(std::string& key, std::size_t end) = 0;
  virtual bool start_object(std::size_t end) = 0;
  virtual bool end_object(std::size_t end) = 0;
  virtual bool start_array(std::size_t end) = 0;
  virtual bool end_array(std::size_t end) = 0;
};

enum class Extent {
  whole_text,   // nothing but white space may follow the value
  first_value,  // whatever follows the first complete value is not examined
};

// Feeds the events of `text` to `events` until the value is complete or the handler stops.
// Bad syntax (a bad token, a truncated text, invalid UTF-8, a number beyond the double range,
// nesting deeper than kMaxDepth) ends the reading with the error, which never quotes the text;
// the handler hears nothing of it. `wipe_texts`: the parser's buffer is overwritten after each
// string and key the handler is given, and when a string fails half read.
std::optional<ReadError> read_events(std::string_view text, Events& events, Extent extent, bool wipe_texts = false);

}  // namespace dozez::json
