#include "electrum/reply.hpp"

#include <array>
#include <cctype>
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

// A node's reject reason, as it words it.
struct Reason {
  std::string_view text;  // lower case
  bool prefix = false;    // a family of reasons: only its start must stand on its own
};

// What a node answers when it will not take a transaction.
constexpr std::array kRefusals{
    Reason{"bad-txn", true},  // bad-txns-inputs-missingorspent, bad-txns-in-belowout, …
    Reason{"txn-mempool-conflict"},
    Reason{"missing-inputs"},
    Reason{"missing inputs"},
    Reason{"mandatory-script-verify-flag", true},
    Reason{"non-mandatory-script-verify-flag", true},
    Reason{"dust"},
    Reason{"insufficient fee"},
    Reason{"insufficient priority"},
    Reason{"min relay fee not met"},
    Reason{"mempool min fee not met"},
    Reason{"mempool full"},
    Reason{"absurdly-high-fee"},
    Reason{"non-final"},
    Reason{"non-bip68-final"},
    Reason{"too-long-mempool-chain"},
    Reason{"tx-size"},
    Reason{"scriptsig-size"},
    Reason{"scriptsig-not-pushonly"},
    Reason{"bare-multisig"},
    Reason{"multi-op-return"},
    Reason{"oversize-op-return"},
    Reason{"tx decode failed"},
};

// What a node answers when it has the transaction already: no refusal of it.
constexpr std::array kKnown{
    Reason{"txn-already-known"},
    Reason{"txn-already-in-mempool"},
    Reason{"transaction already in block chain"},
    Reason{"transaction outputs already in utxo set"},
};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// Whether `reason` stands in `text` (lower case) as a reason of its own, not inside a longer word.
bool names(std::string_view text, const Reason& reason) {
  for (std::size_t at = text.find(reason.text); at != std::string_view::npos;
       at = text.find(reason.text, at + 1)) {
    const std::size_t end = at + reason.text.size();
    const bool starts = at == 0 || !word_char(text[at - 1]);
    const bool ends = reason.prefix || end == text.size() || !word_char(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

template <std::size_t N>
bool names_any(std::string_view text, const std::array<Reason, N>& reasons) {
  for (const auto& reason : reasons) {
    if (names(text, reason)) return true;
  }
  return false;
}

}  // namespace

bool is_transaction_refusal(std::string_view error) {
  if (!is_rejection(error)) return false;
  const std::string said = text::ascii_lower(error.substr(kRejectedPrefix.size()));
  return !names_any(said, kKnown) && names_any(said, kRefusals);
}

bool says_no_such_transaction(std::string_view error) {
  if (!is_rejection(error)) return false;
  const std::string said = text::ascii_lower(error.substr(kRejectedPrefix.size()));
  for (const std::string_view words : {"no such mempool or blockchain transaction", "no transaction matching",
                                       "transaction not found"}) {
    if (said.find(words) != std::string::npos) return true;
  }
  return false;
}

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
