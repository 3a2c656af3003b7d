// The CashTokens prefix reader (inside vesk::tx::parse) and tx::read_compact_size. The input is
// one output's whole script field, wrapped in an otherwise empty transaction. Properties:
//  - a field that does not start with 0xEF is all locking script, with no token;
//  - a field that starts with 0xEF and is read carries a token whose capability is 0, 1 or 2,
//    and the writer's prefix for that token followed by the script reads back the same;
//  - read_compact_size moves exactly past the form it read, never past the end, and leaves the
//    offset alone when it fails.
#include "support/check.hpp"
#include "vesk/tx.hpp"

namespace {

using vesk::ByteView;
using vesk::Bytes;
namespace tx = vesk::tx;

Bytes wrap(ByteView field) {
  Bytes raw = {2, 0, 0, 0, 0, 1};       // version, no inputs, one output
  raw.insert(raw.end(), 8, 0x11);       // value
  tx::write_compact_size(raw, field.size());
  raw.insert(raw.end(), field.begin(), field.end());
  raw.insert(raw.end(), 4, 0);          // lock time
  return raw;
}

void check_field(ByteView field) {
  const auto parsed = tx::parse(wrap(field));
  if (field.empty() || field[0] != 0xEF) {
    FUZZ_CHECK(parsed && parsed->outputs.size() == 1);
    const tx::TxOutput& out = parsed->outputs[0];
    FUZZ_CHECK(!out.token);
    FUZZ_CHECK(out.script_pubkey.size() == field.size() &&
               std::equal(field.begin(), field.end(), out.script_pubkey.begin()));
    return;
  }
  if (!parsed) return;
  FUZZ_CHECK(parsed->outputs.size() == 1);
  const tx::TxOutput& out = parsed->outputs[0];
  FUZZ_CHECK(out.token.has_value());
  FUZZ_CHECK(static_cast<std::uint8_t>(out.token->capability) <= 2);
  FUZZ_CHECK(std::equal(out.token->category.begin(), out.token->category.end(), field.begin() + 1));
  FUZZ_CHECK(out.token->commitment.size() + out.script_pubkey.size() + 34 <= field.size());
  // The script is the field's tail.
  FUZZ_CHECK(std::equal(out.script_pubkey.rbegin(), out.script_pubkey.rend(), field.rbegin()));

  Bytes rewritten = tx::token_prefix(*out.token);
  FUZZ_CHECK(rewritten.size() <= field.size() + 9);
  rewritten.insert(rewritten.end(), out.script_pubkey.begin(), out.script_pubkey.end());
  const auto again = tx::parse(wrap(rewritten));
  FUZZ_CHECK(again && again->outputs.size() == 1 && again->outputs[0] == out);
}

void check_compact_sizes(ByteView data) {
  for (std::size_t start = 0; start <= data.size() && start < 64; ++start) {
    std::size_t offset = start;
    const auto value = tx::read_compact_size(data, offset);
    if (!value) {
      FUZZ_CHECK(offset == start);
      continue;
    }
    const std::uint8_t first = data[start];
    const std::size_t width = first == 0xFD ? 3 : first == 0xFE ? 5 : first == 0xFF ? 9 : 1;
    FUZZ_CHECK(offset == start + width && offset <= data.size());
    Bytes written;
    tx::write_compact_size(written, *value);
    FUZZ_CHECK(written.size() <= width);
    std::size_t back = 0;
    FUZZ_CHECK(tx::read_compact_size(written, back) == value && back == written.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  check_field(input);
  check_compact_sizes(input);
  return 0;
}
