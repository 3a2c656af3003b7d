#include "announcer/pool_tags.hpp"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "vesk/hex.hpp"

namespace dozez::announcer {

namespace {

// The value at /vin/0/<key> of a transaction, when that path exists (whatever its type).
const nlohmann::json* first_input_member(const nlohmann::json& tx, std::string_view key) {
  if (!tx.is_object()) return nullptr;
  auto vin = tx.find("vin");
  if (vin == tx.end() || !vin->is_array() || vin->empty()) return nullptr;
  const nlohmann::json& input = (*vin)[0];
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<Entry> parse_pool_tags(std::string_view json_text) {
  auto doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return {};
  std::vector<Entry> rows;
  rows.reserve(doc.size());
  for (const auto& row : doc) {
    if (!row.is_object()) return {};
    auto tag = row.find("tag");
    auto name = row.find("name");
    if (tag == row.end() || name == row.end() || !tag->is_string() || !name->is_string()) return {};
    rows.push_back({tag->get<std::string>(), name->get<std::string>()});
  }
  return rows;
}

const std::vector<Entry>& pool_tags() {
  static std::once_flag once;
  static std::vector<Entry> table;
  std::call_once(once, [] { table = parse_pool_tags(POOL_TAGS_JSON); });
  return table;
}

std::string coinbase_text(std::string_view script_hex) {
  std::string out;
  std::string run;
  auto end_run = [&] {
    if (run.size() >= 4) {
      if (!out.empty()) out.push_back(' ');
      out += run;
    }
    run.clear();
  };
  for (std::size_t i = 0; i + 1 < script_hex.size(); i += 2) {
    const int hi = vesk::hex::digit_value(script_hex[i]);
    const int lo = vesk::hex::digit_value(script_hex[i + 1]);
    if (hi < 0 || lo < 0) continue;  // not a byte at all: skipped, the run goes on
    const auto byte = static_cast<std::uint8_t>(hi << 4 | lo);
    if (byte >= 32 && byte <= 126) {
      run.push_back(static_cast<char>(byte));
    } else {
      end_run();
    }
  }
  end_run();
  return out;
}

std::string identify_miner(const nlohmann::json& block) {
  std::optional<std::string> text;
  if (block.is_object()) {
    auto txs = block.find("tx");
    if (txs != block.end() && txs->is_array() && !txs->empty()) {
      const nlohmann::json& coinbase = (*txs)[0];
      const nlohmann::json* script = first_input_member(coinbase, "coinbase");
      if (!script) {
        const nlohmann::json* sig = first_input_member(coinbase, "scriptSig");
        if (sig && sig->is_object()) {
          auto hex = sig->find("hex");
          if (hex != sig->end()) script = &*hex;
        }
      }
      if (script && script->is_string()) text = coinbase_text(script->get_ref<const std::string&>());
    }
  }
  if (text) {
    for (const Entry& row : POOL_TAGS) {
      if (text->find(row.tag) != std::string::npos) return row.name;
    }
    auto trimmed = trim(*text);
    if (!trimmed.empty()) return "an unidentified miner tagged \"" + std::string(trimmed) + "\"";
  }
  return "an unidentified miner (no coinbase tag)";
}

}  // namespace dozez::announcer
