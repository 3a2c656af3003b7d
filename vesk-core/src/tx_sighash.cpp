// The replay-protected signature hash (with the CashTokens token prefix) and input signing.
#include <stdexcept>

#include "vesk/tx.hpp"

namespace vesk::tx {
namespace {

void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

// Covers the outpoints of the whole transaction in input order, so adding, removing or reordering
// inputs changes each signature's digest.
crypto::Hash256 hash_prevouts(const Transaction& tx) {
  Bytes buf;
  buf.reserve(tx.inputs.size() * 36);
  for (const auto& in : tx.inputs) {
    append(buf, in.prevout.txid);
    put_le(buf, in.prevout.vout, 4);
  }
  return crypto::sha256d(buf);
}

crypto::Hash256 hash_sequence(const Transaction& tx) {
  Bytes buf;
  buf.reserve(tx.inputs.size() * 4);
  for (const auto& in : tx.inputs) put_le(buf, in.sequence, 4);
  return crypto::sha256d(buf);
}

// Uses the wire form of write_output, so token prefixes are covered along with values and scripts.
crypto::Hash256 hash_outputs(const Transaction& tx) {
  Bytes buf;
  for (const auto& o : tx.outputs) write_output(buf, o);
  return crypto::sha256d(buf);
}

}  // namespace

namespace detail {

// Hashes the whole transaction again on each call. To sign many inputs, take sighash_parts once
// and use the overload below.
Bytes sighash_preimage(const Transaction& tx, std::size_t input_index, const SpentOutput& spent) {
  return sighash_preimage(tx, input_index, spent, sighash_parts(tx));
}

Bytes sighash_preimage(const Transaction& tx, std::size_t input_index, const SpentOutput& spent,
                       const SighashParts& parts) {
  if (input_index >= tx.inputs.size()) {
    throw std::out_of_range("sighash: input index " + std::to_string(input_index) +
                            " outside a transaction of " + std::to_string(tx.inputs.size()) +
                            " inputs");
  }
  const TxInput& in = tx.inputs[input_index];
  Bytes pre;
  pre.reserve(4 + 32 + 32 + 36 + 100 + 9 + spent.script_code.size() + 8 + 4 + 32 + 4 + 4);
  // The field order is part of the signed format, so moving one changes the digest. Unlocking
  // scripts are left out, so filling them in keeps the parts valid, but changing an outpoint,
  // sequence or output makes them stale.
  put_le(pre, tx.version, 4);
  append(pre, parts.prevouts);
  append(pre, parts.sequences);
  append(pre, in.prevout.txid);
  put_le(pre, in.prevout.vout, 4);
  // The prefix stands before the script length and is not counted in it, unlike in write_output,
  // where one length covers both.
  if (spent.token) append(pre, token_prefix(*spent.token));
  write_compact_size(pre, spent.script_code.size());
  append(pre, spent.script_code);
  put_le(pre, spent.value, 8);
  put_le(pre, in.sequence, 4);
  append(pre, parts.outputs);
  put_le(pre, tx.lock_time, 4);
  // The hash type takes four bytes here but only one at the end of the signature.
  put_le(pre, kSighashAllForkId, 4);
  return pre;
}

}  // namespace detail

SighashParts sighash_parts(const Transaction& tx) {
  return SighashParts{hash_prevouts(tx), hash_sequence(tx), hash_outputs(tx)};
}

crypto::Hash256 sighash(const Transaction& tx, std::size_t input_index, const SpentOutput& spent) {
  return crypto::sha256d(detail::sighash_preimage(tx, input_index, spent));
}

crypto::Hash256 sighash(const Transaction& tx, std::size_t input_index, const SpentOutput& spent,
                        const SighashParts& parts) {
  return crypto::sha256d(detail::sighash_preimage(tx, input_index, spent, parts));
}

std::expected<Bytes, std::string> sign_input(const SecretKey& key, ByteView digest) {
  // The view carries no fixed size, so the length is checked before signing.
  if (digest.size() != 32) {
    return std::unexpected("signing failed: the digest must be 32 bytes, not " +
                           std::to_string(digest.size()));
  }
  // The key type already guarantees a valid scalar, and libsecp256k1 signs with an RFC 6979
  // nonce and normalises to low S.
  Bytes sig = key.sign_der(digest);
  // Checks the bare DER, at most 72 bytes. The hash type byte is not part of DER, so it is
  // appended only afterwards, giving at most 73 bytes, which still fits a one-byte push.
  if (sig.empty() || sig.size() > 72 || !is_low_s_der(sig)) {
    return std::unexpected(
        std::string("signing failed: the signer returned a malformed signature"));
  }
  sig.push_back(kSighashAllForkId);
  return sig;
}

}  // namespace vesk::tx
