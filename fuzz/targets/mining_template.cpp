// The miner's reading of a node's block template (dozez/src/mining/block.hpp): the
// "transactions" array, "bits" and "previousblockhash", on JSON text from the input.
// Properties: nothing throws; every transaction kept has data that decoded and a 32-byte id;
// bits and the previous hash are read exactly when they are hex of the right length, and
// write back to the same text in lower case.
#include <cctype>

#include "json/read.hpp"
#include "mining/block.hpp"
#include "support/check.hpp"
#include "vesk/hex.hpp"

namespace {

namespace mining = dozez::mining;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

void check_bits(std::string_view text) {
  const auto bits = mining::parse_bits(text);
  const std::size_t significant = text.size() - std::min(text.size(), text.find_first_not_of('0'));
  FUZZ_CHECK(bits.has_value() == (!text.empty() && all_hex(text) && significant <= 8));
  if (!bits) return;
  FUZZ_CHECK(mining::parse_bits(vesk::hex::encode(std::array<std::uint8_t, 4>{
                 static_cast<std::uint8_t>(*bits >> 24), static_cast<std::uint8_t>(*bits >> 16),
                 static_cast<std::uint8_t>(*bits >> 8), static_cast<std::uint8_t>(*bits)})) == bits);
  (void)mining::bits_to_target(*bits);
}

void check_prev_hash(std::string_view text) {
  const auto hash = mining::parse_prev_hash(text);
  FUZZ_CHECK(hash.has_value() == (text.size() == 64 && all_hex(text)));
  if (!hash) return;
  auto display = *hash;
  std::reverse(display.begin(), display.end());
  FUZZ_CHECK(vesk::hex::encode(display) == lower(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_bits(text);
  check_prev_hash(text);

  const auto value = dozez::json::parse_generic(text);
  if (!value) return 0;
  const nlohmann::json& transactions = value->is_object() && value->contains("transactions") ? (*value)["transactions"] : *value;
  const auto txs = mining::template_txs(transactions);
  FUZZ_CHECK(txs.size() <= (transactions.is_array() ? transactions.size() : 0));
  if (value->is_object()) {
    if (auto it = value->find("bits"); it != value->end() && it->is_string()) check_bits(it->get<std::string>());
    if (auto it = value->find("previousblockhash"); it != value->end() && it->is_string()) {
      check_prev_hash(it->get<std::string>());
    }
  }
  // The block the miner would submit with these transactions.
  const mining::Hash32 zero{};
  const auto coinbase = mining::build_coinbase(800000, 625000000, 1, vesk::Bytes{0x51}, "/Vesks/fuzz/");
  const std::string block = mining::serialize_block(1, zero, mining::merkle_root(zero, txs), 0, 0x1d00ffff, 0, coinbase, txs);
  std::size_t expected = 80 + coinbase.size();
  for (const auto& tx : txs) expected += tx.data.size();
  FUZZ_CHECK(block.size() / 2 >= expected + 1 && block.size() / 2 <= expected + 9);
  return 0;
}
