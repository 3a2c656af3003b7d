/*
 * Evaluates one transaction input by running its unlocking script and the spent output's locking
 * script over a shared stack, reporting a failure as text and success as an absent value.
 * verify_input drives it: each script is split whole by parse_ops, then Machine::run walks the
 * operations, handles branching itself and passes the executed ones to step. Items on the stack
 * are raw bytes; decode_num, encode_num and truthy give them numeric or boolean meaning only where
 * an opcode asks. A P2SH32 spend needs a second Machine, seeded with what the unlocking script
 * left beneath the redeem script.
 */
#pragma once
// A small Bitcoin Cash script evaluator for tests: enough of the VM (pushes, flow control,
// stack and splice operations, numbers, hashes, signature checks and the transaction
// introspection opcodes) to run P2PKH spends and every branch of the covenant template.
// It checks what the scripts demand, not the network's standardness or cost limits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/keys.hpp"
#include "vesk/tx.hpp"

namespace script_vm {

using vesk::Bytes;
using vesk::ByteView;
namespace tx = vesk::tx;
namespace hex = vesk::hex;

// One parsed operation. For 0x01 to 0x4b the code is itself the push length; data stays empty for
// anything that is not a push. Bytes 02 ab cd 87 parse to code 02 with data ab cd, then code 87
// with none.
struct Op {
  std::uint8_t code = 0;
  Bytes data;  // for pushes
};

// Splits a script into operations; absent when a push runs past the end.
inline std::optional<std::vector<Op>> parse_ops(ByteView s) {
  std::vector<Op> ops;
  std::size_t i = 0;
  while (i < s.size()) {
    Op op;
    op.code = s[i++];
    std::size_t n = 0;
    if (op.code >= 0x01 && op.code <= 0x4b) {
      n = op.code;
    } else if (op.code == 0x4c) {
      if (i + 1 > s.size()) return std::nullopt;
      n = s[i];
      i += 1;
    } else if (op.code == 0x4d) {
      // Length fields are little-endian, and their own bytes must be present before they are read:
      // 4d 00 01 announces 256 bytes of data.
      if (i + 2 > s.size()) return std::nullopt;
      n = s[i] | (std::size_t{s[i + 1]} << 8);
      i += 2;
    } else if (op.code == 0x4e) {
      if (i + 4 > s.size()) return std::nullopt;
      n = s[i] | (std::size_t{s[i + 1]} << 8) | (std::size_t{s[i + 2]} << 16) |
          (std::size_t{s[i + 3]} << 24);
      i += 4;
    }
    // i never exceeds s.size() here, so the subtraction cannot wrap, whereas i + n could for a
    // huge announced length.
    if (n > s.size() - i) return std::nullopt;
    op.data.assign(s.begin() + static_cast<std::ptrdiff_t>(i),
                   s.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
    ops.push_back(std::move(op));
  }
  return ops;
}

// Reads a little-endian number whose top bit in the last byte is the sign. e8 83 gives magnitude
// 0x83e8; clearing 0x80 << 8 leaves 0x03e8, so the result is -1000. Empty input is zero, and more
// than 8 bytes gives no number.
inline std::optional<std::int64_t> decode_num(const Bytes& b) {
  if (b.size() > 8) return std::nullopt;
  if (b.empty()) return 0;
  std::uint64_t mag = 0;
  for (std::size_t i = 0; i < b.size(); ++i) mag |= std::uint64_t{b[i]} << (8 * i);
  const bool negative = (b.back() & 0x80) != 0;
  if (negative) mag &= ~(std::uint64_t{0x80} << (8 * (b.size() - 1)));
  const auto v = static_cast<std::int64_t>(mag);
  return negative ? -v : v;
}

// Inverse form of decode_num, using the fewest bytes; zero becomes the empty item.
inline Bytes encode_num(std::int64_t v) {
  Bytes out;
  if (v == 0) return out;
  const bool negative = v < 0;
  std::uint64_t mag = negative ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
  while (mag) {
    out.push_back(static_cast<std::uint8_t>(mag & 0xff));
    mag >>= 8;
  }
  // The top bit of the last byte belongs to the sign, so a magnitude that already uses it needs an
  // extra byte: 128 becomes 80 00 and -128 becomes 80 80, while -1 fits in the single byte 81.
  if (out.back() & 0x80) {
    out.push_back(negative ? 0x80 : 0x00);
  } else if (negative) {
    out.back() |= 0x80;
  }
  return out;
}

// The first nonzero byte decides. An item is false when empty, all zeros, or zeros ending in 0x80
// (negative zero): 00 80 is false, but 80 00 is true. Works at any length, unlike decode_num.
inline bool truthy(const Bytes& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != 0) return !(i == b.size() - 1 && b[i] == 0x80);
  }
  return false;
}

// The category bytes, followed by one capability byte unless the capability is None. An output
// without a token yields the empty item, so a script comparing categories also sees whether a
// token is there and what it may do.
inline Bytes token_category(const std::optional<tx::TokenData>& token) {
  if (!token) return {};
  Bytes out(token->category.begin(), token->category.end());
  if (token->capability != tx::NftCapability::None) {
    out.push_back(static_cast<std::uint8_t>(token->capability));
  }
  return out;
}

// Empty both for no token and for a token with an empty commitment; only the category tells these
// apart.
inline Bytes token_commitment(const std::optional<tx::TokenData>& token) {
  return token ? token->commitment : Bytes{};
}

// The transaction, the outputs its inputs spend (one per input) and the input being run.
struct Context {
  // Held by reference, so the transaction and the outputs must outlive the Context and any Machine
  // using it.
  const tx::Transaction& tx;
  const std::vector<tx::TxOutput>& utxos;
  std::size_t index;
};

// Runs scripts for one input. The stack survives from one run to the next, which is how the
// locking script sees the unlocking script's pushes; branch state does not.
class Machine {
 public:
  explicit Machine(const Context& ctx) : ctx_(ctx) {}

  std::vector<Bytes> stack;

  // Runs `script` on the current stack; the failure reason, or nothing on success.
  std::optional<std::string> run(ByteView script) {
    // Parsing the whole script first means a truncated push fails even if it sits in a branch that
    // would be skipped.
    auto ops = parse_ops(script);
    if (!ops) return "truncated push";
    // Signature checks hash the script being run, so for a redeem script the digest covers the
    // redeem script and not the P2SH32 lock.
    const Bytes script_code(script.begin(), script.end());
    // One entry per open IF, innermost last. An operation runs only while every entry is true.
    std::vector<bool> exec;
    auto executing = [&] {
      for (bool e : exec)
        if (!e) return false;
      return true;
    };
    for (const Op& op : *ops) {
      const std::uint8_t c = op.code;
      // A nested IF in a skipped branch takes nothing from the stack but still adds an entry, so
      // that its ENDIF closes the right level. Its ELSE may flip that entry to true, yet the false
      // outer entry keeps the code skipped.
      if (c == 0x63 || c == 0x64) {
        bool cond = false;
        if (executing()) {
          if (stack.empty()) return "IF on an empty stack";
          cond = truthy(pop());
          if (c == 0x64) cond = !cond;
        }
        exec.push_back(cond);
        continue;
      }
      if (c == 0x67) {
        if (exec.empty()) return "ELSE without IF";
        exec.back() = !exec.back();
        continue;
      }
      if (c == 0x68) {
        if (exec.empty()) return "ENDIF without IF";
        exec.pop_back();
        continue;
      }
      // Must come after the IF, ELSE and ENDIF handling, which has to track nesting in skipped
      // code too. Unsupported opcodes are reported only when reached.
      if (!executing()) continue;
      if (auto err = step(op, script_code)) return err;
    }
    if (!exec.empty()) return "unbalanced IF";
    return std::nullopt;
  }

 private:
  const Context& ctx_;

  // Requires a non-empty stack; callers test with need() or stack.empty() first.
  Bytes pop() {
    Bytes b = std::move(stack.back());
    stack.pop_back();
    return b;
  }
  bool need(std::size_t n) const { return stack.size() >= n; }
  // Absent for an empty stack or an item over 8 bytes; the oversized item is removed all the same.
  std::optional<std::int64_t> pop_num() {
    if (stack.empty()) return std::nullopt;
    return decode_num(pop());
  }
  void push_bool(bool b) { stack.push_back(b ? Bytes{1} : Bytes{}); }

  // Null for an absent, negative or too large index. The sign is tested before the cast, which
  // would turn -1 into a huge value.
  const tx::TxOutput* utxo_at(std::optional<std::int64_t> i) const {
    if (!i || *i < 0 || static_cast<std::size_t>(*i) >= ctx_.utxos.size()) return nullptr;
    return &ctx_.utxos[static_cast<std::size_t>(*i)];
  }
  const tx::TxOutput* output_at(std::optional<std::int64_t> i) const {
    if (!i || *i < 0 || static_cast<std::size_t>(*i) >= ctx_.tx.outputs.size()) return nullptr;
    return &ctx_.tx.outputs[static_cast<std::size_t>(*i)];
  }

  // The last signature byte is the hash type and is cut off before DER verification. The digest
  // also commits to the value and token of the output being spent. Bad input gives false, not a
  // script failure, so CHECKSIG can push the result for the script to act on.
  bool check_sig(const Bytes& sig, const Bytes& pub, const Bytes& script_code) const {
    if (sig.empty()) return false;
    if (sig.back() != tx::kSighashAllForkId) return false;
    auto key = vesk::PublicKey::parse(pub);
    if (!key) return false;
    const auto& spent = ctx_.utxos[ctx_.index];
    const auto digest =
        tx::sighash(ctx_.tx, ctx_.index, tx::SpentOutput{script_code, spent.value, spent.token});
    return vesk::verify_der(*key, digest, ByteView(sig.data(), sig.size() - 1));
  }

  // Executes one operation, returning the failure reason or nothing. Operand counts are checked
  // before the stack is touched or through pop_num.
  std::optional<std::string> step(const Op& op, const Bytes& script_code) {
    const std::uint8_t c = op.code;
    // Code 0x00 lands here with empty data and so pushes the empty item, which serves as both zero
    // and false.
    if (c <= 0x4e) {
      stack.push_back(op.data);
      return std::nullopt;
    }
    if (c == 0x4f) {
      stack.push_back(encode_num(-1));
      return std::nullopt;
    }
    // The small number constants: 0x51 pushes 1 and 0x60 pushes 16.
    if (c >= 0x51 && c <= 0x60) {
      stack.push_back(encode_num(c - 0x50));
      return std::nullopt;
    }
    switch (c) {
      case 0x69:  // VERIFY
        if (!need(1) || !truthy(pop())) return "VERIFY failed";
        return std::nullopt;
      case 0x71: {  // 2ROT
        if (!need(6)) return "2ROT underflow";
        // Moves the two deepest of the top six items to the top: 1 2 3 4 5 6 becomes 3 4 5 6 1 2.
        const auto at = stack.end() - 6;
        Bytes a = *at, b = *(at + 1);
        stack.erase(at, at + 2);
        stack.push_back(std::move(a));
        stack.push_back(std::move(b));
        return std::nullopt;
      }
      case 0x72: {  // 2SWAP
        if (!need(4)) return "2SWAP underflow";
        const auto n = stack.size();
        // Exchanges the top two pairs, keeping the order inside each: 1 2 3 4 becomes 3 4 1 2.
        std::swap(stack[n - 4], stack[n - 2]);
        std::swap(stack[n - 3], stack[n - 1]);
        return std::nullopt;
      }
      case 0x75:  // DROP
        if (!need(1)) return "DROP underflow";
        stack.pop_back();
        return std::nullopt;
      case 0x76:  // DUP
        if (!need(1)) return "DUP underflow";
        stack.push_back(stack.back());
        return std::nullopt;
      case 0x77:  // NIP
        if (!need(2)) return "NIP underflow";
        stack.erase(stack.end() - 2);
        return std::nullopt;
      case 0x78:  // OVER
        if (!need(2)) return "OVER underflow";
        stack.push_back(stack[stack.size() - 2]);
        return std::nullopt;
      case 0x79:    // PICK
      case 0x7a: {  // ROLL
        // Depth counts from the top after the number itself is removed, 0 being the top item. With
        // A B C and depth 2, PICK gives A B C A and ROLL gives B C A.
        auto n = pop_num();
        if (!n || *n < 0 || static_cast<std::size_t>(*n) >= stack.size()) return "PICK/ROLL range";
        const auto pos = stack.end() - 1 - *n;
        Bytes item = *pos;
        if (c == 0x7a) stack.erase(pos);
        stack.push_back(std::move(item));
        return std::nullopt;
      }
      case 0x7b: {  // ROT
        if (!need(3)) return "ROT underflow";
        Bytes item = stack[stack.size() - 3];
        stack.erase(stack.end() - 3);
        stack.push_back(std::move(item));
        return std::nullopt;
      }
      case 0x7c:  // SWAP
        if (!need(2)) return "SWAP underflow";
        std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
        return std::nullopt;
      case 0x7e: {  // CAT
        if (!need(2)) return "CAT underflow";
        // The top item is appended to the one beneath it: ab then cd gives abcd.
        Bytes b = pop();
        stack.back().insert(stack.back().end(), b.begin(), b.end());
        return std::nullopt;
      }
      case 0x7f: {  // SPLIT
        auto n = pop_num();
        if (!n || !need(1)) return "SPLIT underflow";
        Bytes x = pop();
        if (*n < 0 || static_cast<std::size_t>(*n) > x.size()) return "SPLIT range";
        // The left part goes below the right part: splitting aa bb cc at 1 leaves aa under bb cc.
        // Splitting at 0 or at the full length is allowed and yields one empty part.
        stack.emplace_back(x.begin(), x.begin() + *n);
        stack.emplace_back(x.begin() + *n, x.end());
        return std::nullopt;
      }
      case 0x82:  // SIZE
        if (!need(1)) return "SIZE underflow";
        stack.push_back(encode_num(static_cast<std::int64_t>(stack.back().size())));
        return std::nullopt;
      case 0x87:    // EQUAL
      case 0x88: {  // EQUALVERIFY
        if (!need(2)) return "EQUAL underflow";
        const bool eq = pop() == pop();
        // VERIFY forms push nothing on success, so later operations see only the items below the
        // operands.
        if (c == 0x88) return eq ? std::nullopt : std::optional<std::string>("EQUALVERIFY failed");
        push_bool(eq);
        return std::nullopt;
      }
      case 0x91: {  // NOT
        auto n = pop_num();
        if (!n) return "NOT operand";
        push_bool(*n == 0);
        return std::nullopt;
      }
      case 0x9c:    // NUMEQUAL
      case 0x9d:    // NUMEQUALVERIFY
      case 0xa0:    // GREATERTHAN
      case 0xa2: {  // GREATERTHANOREQUAL
        // The top item is the right-hand operand: pushing 5, then 3, makes GREATERTHAN test 5 > 3.
        auto b = pop_num();
        auto a = pop_num();
        if (!a || !b) return "numeric operand";
        bool r = false;
        if (c == 0x9c || c == 0x9d) r = *a == *b;
        if (c == 0xa0) r = *a > *b;
        if (c == 0xa2) r = *a >= *b;
        if (c == 0x9d)
          return r ? std::nullopt : std::optional<std::string>("NUMEQUALVERIFY failed");
        push_bool(r);
        return std::nullopt;
      }
      case 0xa9: {  // HASH160
        if (!need(1)) return "HASH160 underflow";
        const auto h = vesk::identity::hash160(pop());
        stack.emplace_back(h.begin(), h.end());
        return std::nullopt;
      }
      case 0xaa: {  // HASH256
        if (!need(1)) return "HASH256 underflow";
        const auto h = vesk::crypto::sha256d(pop());
        stack.emplace_back(h.begin(), h.end());
        return std::nullopt;
      }
      case 0xac:    // CHECKSIG
      case 0xad: {  // CHECKSIGVERIFY
        if (!need(2)) return "CHECKSIG underflow";
        // The key lies above the signature, matching the order in which a P2PKH unlock pushes
        // them.
        Bytes pub = pop();
        Bytes sig = pop();
        const bool ok = check_sig(sig, pub, script_code);
        if (c == 0xad)
          return ok ? std::nullopt : std::optional<std::string>("CHECKSIGVERIFY failed");
        push_bool(ok);
        return std::nullopt;
      }
      case 0xba: {  // CHECKDATASIG
        if (!need(3)) return "CHECKDATASIG underflow";
        Bytes pub = pop();
        Bytes msg = pop();
        Bytes sig = pop();
        auto key = vesk::PublicKey::parse(pub);
        // The signature here is plain DER with no hash type byte, unlike CHECKSIG, and the message
        // is hashed once with SHA-256. An unusable key or empty signature pushes false.
        push_bool(!sig.empty() && key && vesk::verify_der(*key, vesk::crypto::sha256(msg), sig));
        return std::nullopt;
      }
      case 0xc0:  // INPUTINDEX
        stack.push_back(encode_num(static_cast<std::int64_t>(ctx_.index)));
        return std::nullopt;
      case 0xc4:  // TXOUTPUTCOUNT
        stack.push_back(encode_num(static_cast<std::int64_t>(ctx_.tx.outputs.size())));
        return std::nullopt;
      // These four pop an input index and push the value, locking script, token category or token
      // commitment of the output that input spends. The index may name any input, not just the one
      // being run.
      case 0xc6:
      case 0xc7:
      case 0xce:
      case 0xcf: {
        const tx::TxOutput* u = utxo_at(pop_num());
        if (!u) return "input index out of range";
        if (c == 0xc6) stack.push_back(encode_num(static_cast<std::int64_t>(u->value)));
        if (c == 0xc7) stack.push_back(u->script_pubkey);
        if (c == 0xce) stack.push_back(token_category(u->token));
        if (c == 0xcf) stack.push_back(token_commitment(u->token));
        return std::nullopt;
      }
      // The same four fields, read from the outputs the transaction creates.
      case 0xcc:
      case 0xcd:
      case 0xd1:
      case 0xd2: {
        const tx::TxOutput* o = output_at(pop_num());
        if (!o) return "output index out of range";
        if (c == 0xcc) stack.push_back(encode_num(static_cast<std::int64_t>(o->value)));
        if (c == 0xcd) stack.push_back(o->script_pubkey);
        if (c == 0xd1) stack.push_back(token_category(o->token));
        if (c == 0xd2) stack.push_back(token_commitment(o->token));
        return std::nullopt;
      }
      default:
        return "unsupported opcode " + hex::encode(Bytes{c});
    }
  }
};

// Matches HASH256, a 32-byte push, then EQUAL: 1 + 1 + 32 + 1 = 35 bytes. Testing the size first
// keeps the fixed indexes in bounds.
inline bool is_p2sh32(const Bytes& s) {
  return s.size() == 35 && s[0] == 0xaa && s[1] == 0x20 && s[34] == 0x87;
}

// Runs input `index` of `t` against the output it spends (utxos[index]); the failure reason, or
// nothing when the spend is valid. P2SH32 spends also run the redeem script with a clean stack.
inline std::optional<std::string> verify_input(const tx::Transaction& t,
                                               const std::vector<tx::TxOutput>& utxos,
                                               std::size_t index) {
  // Ensures the index is valid in both lists, which check_sig relies on when it reads the spent
  // output without a bounds test.
  if (utxos.size() != t.inputs.size() || index >= t.inputs.size()) return "bad context";
  const Context ctx{t, utxos, index};
  const Bytes& unlock = t.inputs[index].script_sig;
  auto ops = parse_ops(unlock);
  if (!ops) return "truncated unlocking script";
  for (const Op& op : *ops) {
    // Codes up to 0x60 only push constants, so the unlocking script can supply data but not
    // compute.
    if (op.code > 0x60) return "unlocking script is not push-only";
  }
  Machine m(ctx);
  if (auto err = m.run(unlock)) return "unlock: " + *err;
  // Copied before the lock runs, because the HASH256 in a P2SH32 lock consumes the redeem script.
  const std::vector<Bytes> after_unlock = m.stack;
  const Bytes& lock = utxos[index].script_pubkey;
  if (auto err = m.run(lock)) return "lock: " + *err;
  if (m.stack.empty() || !truthy(m.stack.back())) return "lock: false result";
  if (!is_p2sh32(lock)) {
    // Together with the test above, this demands exactly one remaining item, and a true one.
    if (m.stack.size() != 1) return "stack not clean";
    return std::nullopt;
  }
  if (after_unlock.empty()) return "no redeem script";
  Machine r(ctx);
  // The last unlock item is the redeem script; the items below it become its arguments, in their
  // original order.
  r.stack.assign(after_unlock.begin(), after_unlock.end() - 1);
  if (auto err = r.run(after_unlock.back())) return "redeem: " + *err;
  // Counting first also guarantees that the truth test below has an item to read.
  if (r.stack.size() != 1) return "redeem: " + std::to_string(r.stack.size()) + " items left";
  if (!truthy(r.stack.back())) return "redeem: false result";
  return std::nullopt;
}

}  // namespace script_vm
