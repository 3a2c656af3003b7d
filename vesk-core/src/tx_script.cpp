// The push-data rule and the few standard scripts the system writes.
#include <stdexcept>

#include "vesk/tx.hpp"

namespace vesk::tx {
namespace {
constexpr std::uint8_t kOp0 = 0x00;
constexpr std::uint8_t kOpPushData1 = 0x4c;
constexpr std::uint8_t kOpPushData2 = 0x4d;
constexpr std::uint8_t kOpReturn = 0x6a;
constexpr std::uint8_t kOpDup = 0x76;
constexpr std::uint8_t kOpEqual = 0x87;
constexpr std::uint8_t kOpEqualVerify = 0x88;
constexpr std::uint8_t kOpHash160 = 0xa9;
constexpr std::uint8_t kOpHash256 = 0xaa;
constexpr std::uint8_t kOpCheckSig = 0xac;
}  // namespace

void push_data(Bytes& script, ByteView data) {
  const std::size_t n = data.size();
  // Tested before anything is appended, so the script is unchanged when this throws.
  if (n > 0xFFFF) {
    throw std::length_error("push_data: " + std::to_string(n) + " bytes exceed 65535");
  }
  if (n == 0) {
    script.push_back(kOp0);
    return;
  }
  // One-byte data stays a data push (01 xx), never a small-number opcode.
  if (n <= 75) {
    script.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    script.push_back(kOpPushData1);
    script.push_back(static_cast<std::uint8_t>(n));
  } else {
    script.push_back(kOpPushData2);
    script.push_back(static_cast<std::uint8_t>(n & 0xFF));
    script.push_back(static_cast<std::uint8_t>(n >> 8));
  }
  script.insert(script.end(), data.begin(), data.end());
}

Bytes p2pkh_script(const crypto::Hash160& key_hash) {
  // 0x14 pushes the 20 hash bytes, making the script 3 + 20 + 2 = 25 bytes long.
  Bytes s{kOpDup, kOpHash160, 0x14};
  s.insert(s.end(), key_hash.begin(), key_hash.end());
  s.push_back(kOpEqualVerify);
  s.push_back(kOpCheckSig);
  return s;
}

// Locks to the double SHA-256 of the redeem script, pushed by 0x20. The result is 35 bytes
// whatever the redeem script's length.
Bytes p2sh32_script(ByteView redeem_script) {
  const crypto::Hash256 h = crypto::sha256d(redeem_script);
  Bytes s{kOpHash256, 0x20};
  s.insert(s.end(), h.begin(), h.end());
  s.push_back(kOpEqual);
  return s;
}

Bytes p2pkh_unlock(ByteView signature, const PublicKey& key) {
  Bytes s;
  // The 2 stands for one length byte per push, enough while both items are at most 75 bytes. The
  // signature goes first, so the key ends on top of the stack.
  s.reserve(2 + signature.size() + PublicKey::kSize);
  push_data(s, signature);
  push_data(s, key.view());
  return s;
}

// The data becomes a single push, and empty data gives 6a 00. More than 65535 bytes throws from
// push_data.
Bytes op_return_script(ByteView data) {
  Bytes s{kOpReturn};
  push_data(s, data);
  return s;
}

}  // namespace vesk::tx
