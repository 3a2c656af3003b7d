#include "json/write.hpp"

#include "json/number.hpp"
#include "text/text.hpp"

namespace dozez::json {

void append_quoted(std::string& out, std::string_view text) {
  if (!text::is_valid_utf8(text)) throw WriteError("text is not valid UTF-8");
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of characters that need no escape are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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

template <class Json>
std::string write(const Json& value, bool pretty) {
  std::string out;
  Writer<Json>(out, pretty).value(value, 0);
  return out;
}

}  // namespace

std::string write_compact(const nlohmann::json& value) { return write(value, false); }
std::string write_compact(const nlohmann::ordered_json& value) { return write(value, false); }
std::string write_pretty(const nlohmann::json& value) { return write(value, true); }
std::string write_pretty(const nlohmann::ordered_json& value) { return write(value, true); }

}  // namespace dozez::json
