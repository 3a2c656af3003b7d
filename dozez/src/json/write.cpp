/*
 * Turns a JSON value into text in one recursive walk that appends to a single string. write makes
 * the string and a Writer over it; value picks the text by type, calls itself for array items and
 * object members one level deeper, and hands strings and keys to append_quoted. The pretty and
 * compact forms share this walk and differ only in newline and the space after a colon. A
 * WriteError passes out of write, and the half-built string is dropped.
 */
#include "json/write.hpp"

#include "json/number.hpp"
#include "text/text.hpp"

#include <array>

namespace dozez::json {

namespace {

// What a byte of a string is to the writer: copied as it is, escaped, or part of a character
// outside ASCII.
enum class ByteKind : unsigned char { plain, escaped, wide };

// Built at compile time, so sorting a byte is one lookup. Byte 0x7F counts as plain: JSON requires
// escapes only below 0x20 and for the quote and the backslash.
constexpr std::array<ByteKind, 256> kByteKinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (std::size_t c = 0; c < kinds.size(); ++c)
    kinds[c] = c >= 0x80 ? ByteKind::wide : (c < 0x20 || c == '"' || c == '\\') ? ByteKind::escaped : ByteKind::plain;
  return kinds;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.reserve(start + text.size() + 2);
  out += '"';
  // One pass: runs of characters that need no escape are copied whole; the first byte outside
  // ASCII has the rest of the text checked as UTF-8 once, so ASCII text costs no second scan.
  std::size_t run = 0;
  bool checked = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const ByteKind kind = kByteKinds[c];
    if (kind == ByteKind::plain) continue;
    if (kind == ByteKind::wide) {
      // When the check runs, every byte before i was ASCII, so i is where a character must start
      // and the check cannot begin in the middle of one. Wide bytes stay in the current run and
      // are copied with it.
      if (!checked && !text::is_valid_utf8(text.substr(i))) {
        // The string may already hold other text, so cut back to the old length: the caller's part
        // survives and no half-written literal is left behind.
        out.resize(start);
        throw WriteError("text is not valid UTF-8");
      }
      checked = true;
      continue;
    }
    // For a"b the quote at i = 1 copies a, moves run to 2 and adds the escape; the append after
    // the loop then copies b.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

namespace {

template <class Json>
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void value(const Json& v, int depth) {
    // The top value has depth 0, so values down to depth 512 are written and one at 513 throws.
    // This bounds the recursion, and with it the stack.
    if (depth > kMaxDepth) throw WriteError("value nests too deeply");
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        append_signed(out_, v.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        append_unsigned(out_, v.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        append_double(out_, v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        append_quoted(out_, v.template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::array: {
        out_ += '[';
        // An empty container closes at once, so the pretty form shows [] and not brackets on two
        // lines.
        if (v.empty()) {
          out_ += ']';
          break;
        }
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          value(item, depth + 1);
        }
        newline(depth);
        out_ += ']';
        break;
      }
      case nlohmann::json::value_t::object: {
        out_ += '{';
        if (v.empty()) {
          out_ += '}';
          break;
        }
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          append_quoted(out_, it.key());
          out_ += pretty_ ? ": " : ":";
          value(it.value(), depth + 1);
        }
        newline(depth);
        out_ += '}';
        break;
      }
      case nlohmann::json::value_t::binary:
        throw WriteError("binary values have no JSON text");
    }
  }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
};

// Room the text starts with: most answers fit, and grow without a copy at every doubling.
constexpr std::size_t kStartRoom = 256;

template <class Json>
std::string write(const Json& value, bool pretty) {
  std::string out;
  out.reserve(kStartRoom);
  Writer<Json>(out, pretty).value(value, 0);
  return out;
}

}  // namespace

std::string write_compact(const nlohmann::json& value) { return write(value, false); }
std::string write_compact(const nlohmann::ordered_json& value) { return write(value, false); }
std::string write_pretty(const nlohmann::json& value) { return write(value, true); }
std::string write_pretty(const nlohmann::ordered_json& value) { return write(value, true); }

}  // namespace dozez::json
