// Wire form, parser, ids and final transactions of the transaction model.
#include "vesk/tx.hpp"

#include <algorithm>

#include "vesk/text.hpp"

namespace vesk::tx {
namespace {

constexpr std::uint8_t kTokenPrefixByte = 0xEF;
// In the bitfield after the category, the low four bits hold the capability and the higher ones
// are flags. 0x61 means an NFT with a commitment and capability 1.
constexpr std::uint8_t kHasAmount = 0x10;
constexpr std::uint8_t kHasNft = 0x20;
constexpr std::uint8_t kHasCommitment = 0x40;
constexpr std::uint8_t kCapabilityMask = 0x0F;

// The smallest records the parser can meet: an input with an empty script (outpoint, one
// length byte, sequence) and an output with an empty script field (value, one length byte).
constexpr std::size_t kMinInputSize = 32 + 4 + 1 + 4;
constexpr std::size_t kMinOutputSize = 8 + 1;
constexpr std::size_t kLockTimeSize = 4;

// Writes the low byte first: 0x1234 in 2 bytes becomes 34 12.
void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check, so callers must have confirmed that offset + bytes lies within data. Each
// byte is widened before the shift because shifting an int by 32 or more is undefined.
std::uint64_t get_le(ByteView data, std::size_t offset, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{data[offset + i]} << (8 * i);
  return v;
}

// Must agree with the branches of write_compact_size; the result is used only to size a
// reservation.
std::size_t compact_size_length(std::uint64_t n) {
  if (n < 0xFD) return 1;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFF) return 5;
  return 9;
}

// Reads the script field of an output (token prefix and locking script) into `out`.
bool read_script_field(ByteView field, TxOutput& out) {
  // Without the prefix byte the whole field, even an empty one, is the locking script.
  if (field.empty() || field[0] != kTokenPrefixByte) {
    out.script_pubkey.assign(field.begin(), field.end());
    return true;
  }
  // The prefix byte and 32-byte category come before the bitfield at index 33, so at least 34
  // bytes are needed.
  if (field.size() <= 33) return false;
  const std::uint8_t bitfield = field[33];
  const std::uint8_t capability = bitfield & kCapabilityMask;
  // Checked before the cast below, so no value above Minting gets into the enum.
  if (capability > static_cast<std::uint8_t>(NftCapability::Minting)) return false;

  TokenData token;
  std::copy(field.begin() + 1, field.begin() + 33, token.category.begin());
  token.capability = static_cast<NftCapability>(capability);
  std::size_t pos = 34;
  if (bitfield & kHasCommitment) {
    auto len = read_compact_size(field, pos);
    // Comparing with the bytes left avoids computing pos + *len, which a huge 64-bit length could
    // overflow.
    if (!len || *len > field.size() - pos) return false;
    token.commitment.assign(field.begin() + static_cast<std::ptrdiff_t>(pos),
                            field.begin() + static_cast<std::ptrdiff_t>(pos + *len));
    pos += *len;
  }
  if (bitfield & kHasAmount) {
    // The model keeps no fungible amount; it only has to be complete.
    if (!read_compact_size(field, pos)) return false;
  }
  // The output is filled only after the whole prefix has been read, so a failed prefix leaves it
  // unchanged.
  out.token = std::move(token);
  out.script_pubkey.assign(field.begin() + static_cast<std::ptrdiff_t>(pos), field.end());
  return true;
}

}  // namespace

// Picks the shortest form: 252 is the single byte fc, 253 is fd fd 00, and 65536 is fe 00 00 01
// 00.
void write_compact_size(Bytes& out, std::uint64_t n) {
  if (n < 0xFD) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0xFD);
    put_le(out, n, 2);
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(0xFE);
    put_le(out, n, 4);
  } else {
    out.push_back(0xFF);
    put_le(out, n, 8);
  }
}

// The offset moves past the number only on success; on failure it stays where it was.
std::optional<std::uint64_t> read_compact_size(ByteView data, std::size_t& offset) {
  if (offset >= data.size()) return std::nullopt;
  const std::uint8_t first = data[offset];
  int width = 0;
  if (first == 0xFD) {
    width = 2;
  } else if (first == 0xFE) {
    width = 4;
  } else if (first == 0xFF) {
    width = 8;
  }
  if (width == 0) {
    offset += 1;
    return first;
  }
  // The subtraction cannot wrap, because offset was found to be below the size above.
  if (data.size() - offset - 1 < static_cast<std::size_t>(width)) return std::nullopt;
  const std::uint64_t v = get_le(data, offset + 1, width);
  offset += 1 + static_cast<std::size_t>(width);
  return v;
}

// Writes the NFT flag in each prefix and no amount, since TokenData as read here keeps none.
Bytes token_prefix(const TokenData& token) {
  Bytes out;
  out.reserve(35 + compact_size_length(token.commitment.size()) + token.commitment.size());
  out.push_back(kTokenPrefixByte);
  out.insert(out.end(), token.category.begin(), token.category.end());
  std::uint8_t bitfield = kHasNft | static_cast<std::uint8_t>(token.capability);
  if (!token.commitment.empty()) bitfield |= kHasCommitment;
  out.push_back(bitfield);
  if (!token.commitment.empty()) {
    write_compact_size(out, token.commitment.size());
    out.insert(out.end(), token.commitment.begin(), token.commitment.end());
  }
  return out;
}

void write_output(Bytes& out, const TxOutput& output) {
  put_le(out, output.value, 8);
  if (output.token) {
    const Bytes prefix = token_prefix(*output.token);
    // One length covers the prefix and script together. A 25-byte script behind a prefix without
    // commitment gives 34 + 25 = 59, or 3b.
    write_compact_size(out, prefix.size() + output.script_pubkey.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
  } else {
    write_compact_size(out, output.script_pubkey.size());
  }
  out.insert(out.end(), output.script_pubkey.begin(), output.script_pubkey.end());
}

Bytes serialize(const Transaction& tx) {
  Bytes out;
  // The estimate only limits reallocation; the bytes written do not depend on it.
  std::size_t estimate = 4 + 9 + 9 + 4;
  for (const auto& in : tx.inputs) estimate += kMinInputSize + 8 + in.script_sig.size();
  for (const auto& o : tx.outputs) {
    estimate += kMinOutputSize + 8 + o.script_pubkey.size();
    if (o.token) estimate += 44 + o.token->commitment.size();
  }
  out.reserve(estimate);

  put_le(out, tx.version, 4);
  write_compact_size(out, tx.inputs.size());
  for (const auto& in : tx.inputs) {
    out.insert(out.end(), in.prevout.txid.begin(), in.prevout.txid.end());
    put_le(out, in.prevout.vout, 4);
    write_compact_size(out, in.script_sig.size());
    out.insert(out.end(), in.script_sig.begin(), in.script_sig.end());
    put_le(out, in.sequence, 4);
  }
  write_compact_size(out, tx.outputs.size());
  for (const auto& o : tx.outputs) write_output(out, o);
  put_le(out, tx.lock_time, 4);
  return out;
}

std::optional<Transaction> parse(ByteView raw) {
  // Four version bytes and at least one byte of input count are needed for the reads that follow.
  if (raw.size() < 5) return std::nullopt;
  Transaction tx;
  tx.version = static_cast<std::uint32_t>(get_le(raw, 0, 4));
  std::size_t pos = 4;

  auto n_inputs = read_compact_size(raw, pos);
  if (!n_inputs) return std::nullopt;
  // Every count is checked against the bytes that remain before anything is reserved, so a
  // forged count cannot make the parser allocate more than the input could ever fill.
  if (*n_inputs > (raw.size() - pos) / kMinInputSize) return std::nullopt;
  tx.inputs.reserve(static_cast<std::size_t>(*n_inputs));
  for (std::uint64_t i = 0; i < *n_inputs; ++i) {
    // 36 bytes of outpoint plus at least one length byte. The count check above assumed empty
    // scripts, so each input needs its own check once earlier scripts have used up bytes.
    if (raw.size() - pos < 37) return std::nullopt;
    TxInput in;
    std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(pos), 32, in.prevout.txid.begin());
    in.prevout.vout = static_cast<std::uint32_t>(get_le(raw, pos + 32, 4));
    pos += 36;
    auto len = read_compact_size(raw, pos);
    if (!len || *len > raw.size() - pos) return std::nullopt;
    in.script_sig.assign(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                         raw.begin() + static_cast<std::ptrdiff_t>(pos + *len));
    pos += *len;
    if (raw.size() - pos < 4) return std::nullopt;
    in.sequence = static_cast<std::uint32_t>(get_le(raw, pos, 4));
    pos += 4;
    tx.inputs.push_back(std::move(in));
  }

  if (raw.size() - pos < 1) return std::nullopt;
  auto n_outputs = read_compact_size(raw, pos);
  if (!n_outputs) return std::nullopt;
  if (*n_outputs > (raw.size() - pos) / kMinOutputSize) return std::nullopt;
  tx.outputs.reserve(static_cast<std::size_t>(*n_outputs));
  for (std::uint64_t i = 0; i < *n_outputs; ++i) {
    // Repeated for each output for the same reason: longer script fields before it may have used
    // the bytes the count check relied on.
    if (raw.size() - pos < kMinOutputSize) return std::nullopt;
    TxOutput out;
    out.value = get_le(raw, pos, 8);
    pos += 8;
    auto len = read_compact_size(raw, pos);
    if (!len || *len > raw.size() - pos) return std::nullopt;
    // The field is cut to its stated length, so a token prefix cannot read into the next output.
    if (!read_script_field(raw.subspan(pos, static_cast<std::size_t>(*len)), out)) {
      return std::nullopt;
    }
    pos += *len;
    tx.outputs.push_back(std::move(out));
  }

  // Exactly the lock time must remain, so both truncated input and trailing bytes are refused.
  if (raw.size() - pos != kLockTimeSize) return std::nullopt;
  tx.lock_time = static_cast<std::uint32_t>(get_le(raw, pos, 4));
  return tx;
}

Txid txid(const Transaction& tx) { return Txid(crypto::sha256d(serialize(tx)).bytes()); }

// The parameter has been moved from by the time wire_ is built, so the wire bytes come from model_
// and the id from wire_. This needs the members declared in that order.
FinalTransaction::FinalTransaction(Transaction model)
    : model_(std::move(model)), wire_(serialize(model_)), id_(crypto::sha256d(wire_).bytes()) {}

// Takes the parts as given and recomputes nothing, so the caller must pass bytes and an id that
// belong to the model.
FinalTransaction::FinalTransaction(Transaction model, Bytes wire, const Txid& id)
    : model_(std::move(model)), wire_(std::move(wire)), id_(id) {}

std::optional<FinalTransaction> FinalTransaction::from_wire(ByteView raw) {
  auto model = parse(raw);
  if (!model) return std::nullopt;
  // Keeps and hashes the received bytes instead of serializing the model again. The parser drops a
  // fungible amount, so a rebuilt form of such a transaction would differ and give another id.
  return FinalTransaction(std::move(*model), Bytes(raw.begin(), raw.end()),
                          Txid(crypto::sha256d(raw).bytes()));
}

// The field references stay bound to this object's own model; only the values move.
FinalTransaction::FinalTransaction(const FinalTransaction& other)
    : model_(other.model_), wire_(other.wire_), id_(other.id_) {}
FinalTransaction::FinalTransaction(FinalTransaction&& other) noexcept
    : model_(std::move(other.model_)), wire_(std::move(other.wire_)), id_(other.id_) {}

// Written out because reference members rule out a default assignment; only the three values are
// replaced.
FinalTransaction& FinalTransaction::operator=(const FinalTransaction& other) {
  if (this != &other) {
    model_ = other.model_;
    wire_ = other.wire_;
    id_ = other.id_;
  }
  return *this;
}

FinalTransaction& FinalTransaction::operator=(FinalTransaction&& other) noexcept {
  // Guards against self-move, which could empty the model and wire bytes.
  if (this != &other) {
    model_ = std::move(other.model_);
    wire_ = std::move(other.wire_);
    id_ = other.id_;
  }
  return *this;
}

// Surrounding white space is accepted, so pasted text with a trailing newline still parses.
std::optional<Txid> txid_from_hex(std::string_view text) {
  return Txid::from_hex(text::trim_white_space(text));
}

std::optional<Outpoint> outpoint_from_hex(std::string_view text, std::uint32_t vout) {
  auto id = txid_from_hex(text);
  if (!id) return std::nullopt;
  return Outpoint{*id, vout};
}

}  // namespace vesk::tx
