#include "electrum/reply.hpp"

#include <cstddef>

namespace dozez::electrum {

namespace {

// Deeper nesting than any real answer has; refused before parsing because printing or copying
// a deeply nested value recurses once per level.
constexpr std::size_t kMaxNesting = 512;

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return false;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool id_matches(const nlohmann::json& id, std::uint64_t expected) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == expected;
  if (id.is_number_integer()) {
    const auto value = id.get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == expected;
  }
  return false;  // strings, floats and the rest never match
}

}  // namespace

std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  nlohmann::json request = nlohmann::json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  return request.dump() + "\n";
}

LineMeaning read_reply(std::string_view line, std::uint64_t id) {
  const std::string_view text = text::trim_white_space(line);
  if (!nesting_within(text, kMaxNesting)) return PassOver{};
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return PassOver{};
  const auto id_it = value.find("id");
  if (id_it == value.end() || !id_matches(*id_it, id)) return PassOver{};

  const auto error = value.find("error");
  if (error != value.end() && !error->is_null()) {
    std::string message = error->dump();
    if (error->is_object()) {
      const auto text_it = error->find("message");
      if (text_it != error->end() && text_it->is_string()) message = text_it->get<std::string>();
    }
    return Rejection{std::string(kRejectedPrefix) + message};
  }
  const auto result = value.find("result");
  if (result == value.end()) return Answer{nullptr};
  return Answer{std::move(*result)};
}

}  // namespace dozez::electrum
