// vesk::tx::parse on raw transactions, the only reader of transactions from outside (the
// simulated chain takes them from callers). Properties:
//  - what parse accepts serialises to bytes that parse back to the same transaction, and those
//    bytes are a fixed point;
//  - the bytes come back unchanged exactly when the input was in the writer's own form (minimal
//    CompactSize integers, token bitfields as the writer sets them), checked against a small
//    independent reader of that form;
//  - a transaction built from the fuzzer's bytes survives serialise then parse unchanged;
//  - a final transaction read off the bytes keeps them and takes its id from them.
#include <algorithm>

#include "support/check.hpp"
#include "vesk/crypto.hpp"
#include "vesk/tx.hpp"

namespace {

using vesk::ByteView;
using vesk::Bytes;
namespace tx = vesk::tx;

// Walks `raw` as the writer lays it out and answers whether every field is in the writer's form.
// Only called on input that parse accepted, so lengths are known to fit.
class CanonicalForm {
 public:
  explicit CanonicalForm(ByteView raw) : raw_(raw) {}

  bool check() {
    pos_ = 4;
    std::uint64_t inputs = 0;
    if (!count(inputs)) return false;
    for (std::uint64_t i = 0; i < inputs; ++i) {
      pos_ += 36;
      std::uint64_t len = 0;
      if (!count(len)) return false;
      pos_ += len + 4;
    }
    std::uint64_t outputs = 0;
    if (!count(outputs)) return false;
    for (std::uint64_t i = 0; i < outputs; ++i) {
      pos_ += 8;
      std::uint64_t len = 0;
      if (!count(len)) return false;
      if (!script_field(raw_.subspan(pos_, len))) return false;
      pos_ += len;
    }
    return true;
  }

 private:
  // A CompactSize integer, refused when a shorter form could have held it.
  static bool minimal(ByteView data, std::size_t& pos, std::uint64_t& value) {
    const std::uint8_t first = data[pos];
    const int width = first == 0xFD ? 2 : first == 0xFE ? 4 : first == 0xFF ? 8 : 0;
    value = width == 0 ? first : 0;
    for (int i = 0; i < width; ++i) value |= std::uint64_t{data[pos + 1 + static_cast<std::size_t>(i)]} << (8 * i);
    pos += 1 + static_cast<std::size_t>(width);
    if (width == 2) return value >= 0xFD;
    if (width == 4) return value > 0xFFFF;
    if (width == 8) return value > 0xFFFFFFFF;
    return true;
  }
  bool count(std::uint64_t& value) { return minimal(raw_, pos_, value); }

  static bool script_field(ByteView field) {
    if (field.empty() || field[0] != 0xEF) return true;
    const std::uint8_t bitfield = field[33];
    // The writer always sets the NFT bit, never the amount bit or the reserved top bit, and the
    // commitment bit only for a commitment that is not empty.
    if ((bitfield & 0x20) == 0 || (bitfield & 0x10) != 0 || (bitfield & 0x80) != 0) return false;
    if ((bitfield & 0x40) != 0) {
      std::size_t pos = 34;
      std::uint64_t len = 0;
      if (!minimal(field, pos, len)) return false;
      if (len == 0) return false;
    }
    return true;
  }

  ByteView raw_;
  std::size_t pos_ = 0;
};

void check_parsed(ByteView raw) {
  const auto parsed = tx::parse(raw);
  // The final transaction read off the same bytes keeps them, and its id is theirs.
  const auto final_tx = tx::FinalTransaction::from_wire(raw);
  FUZZ_CHECK(final_tx.has_value() == parsed.has_value());
  if (!parsed) return;
  FUZZ_CHECK(final_tx->model() == *parsed);
  FUZZ_CHECK(std::equal(final_tx->wire().begin(), final_tx->wire().end(), raw.begin(), raw.end()));
  FUZZ_CHECK(final_tx->id() == tx::Txid(vesk::crypto::sha256d(raw).bytes()));
  const Bytes again = tx::serialize(*parsed);
  const auto reparsed = tx::parse(again);
  FUZZ_CHECK_MSG(reparsed && *reparsed == *parsed, fuzz::hex_preview(raw));
  FUZZ_CHECK(tx::serialize(*reparsed) == again);
  FUZZ_CHECK(tx::txid(*reparsed) == tx::txid(*parsed));

  const bool canonical = CanonicalForm(raw).check();
  const bool same = again.size() == raw.size() && std::equal(again.begin(), again.end(), raw.begin());
  FUZZ_CHECK_MSG(canonical == same, fuzz::hex_preview(raw));
  FUZZ_CHECK(same == (tx::txid(*parsed) == final_tx->id()));
}

// A transaction shaped by the input; lengths reach past 253 so every CompactSize form is written.
tx::Transaction build(fuzz::Input& in) {
  tx::Transaction t;
  t.version = in.integer<std::uint32_t>();
  t.lock_time = in.integer<std::uint32_t>();
  const std::size_t n_inputs = in.below_or_at(3);
  for (std::size_t i = 0; i < n_inputs; ++i) {
    tx::TxInput input;
    in.fill<32>(input.prevout.txid);
    input.prevout.vout = in.integer<std::uint32_t>();
    input.script_sig = in.bytes(300);
    input.sequence = in.integer<std::uint32_t>();
    t.inputs.push_back(std::move(input));
  }
  const std::size_t n_outputs = in.below_or_at(3);
  for (std::size_t i = 0; i < n_outputs; ++i) {
    tx::TxOutput output;
    output.value = in.integer<std::uint64_t>();
    if (in.flag()) {
      tx::TokenData token;
      in.fill<32>(token.category);
      token.capability = static_cast<tx::NftCapability>(in.byte() % 3);
      token.commitment = in.bytes(300);
      output.token = std::move(token);
    }
    output.script_pubkey = in.bytes(300);
    // A token-less script starting with 0xEF reads back as a token prefix: the documented limit.
    if (!output.token && !output.script_pubkey.empty() && output.script_pubkey[0] == 0xEF) {
      output.script_pubkey[0] = 0x6A;
    }
    t.outputs.push_back(std::move(output));
  }
  return t;
}

void check_built(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const tx::Transaction built = build(in);
  const Bytes raw = tx::serialize(built);
  const auto parsed = tx::parse(raw);
  FUZZ_CHECK(parsed && *parsed == built);
  FUZZ_CHECK(tx::serialize(*parsed) == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_parsed(ByteView(data, size));
  check_built(data, size);
  return 0;
}
