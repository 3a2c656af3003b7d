// Signing statements with the Vesk's own key, and checking anyone's signature.
#include <optional>
#include <string>

#include "text/text.hpp"
#include "vesk/covenant.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/keys.hpp"
#include "world/tool_ops.hpp"

namespace dozez::world {

namespace {

// A compressed key is 33 bytes, 66 hex digits; the verdict quotes the first 16.
constexpr std::size_t kKeyPrefixChars = 16;

// Hex of either case with the white space around it ignored.
std::optional<vesk::Bytes> hex_bytes(std::string_view text) {
  return vesk::hex::decode(text::trim_white_space(text));
}

}  // namespace

std::string sign_statement(World& world, std::string_view statement) {
  // Blankness is only tested: the signature covers the statement with its outer spaces, so a copy
  // that loses one no longer verifies.
  if (text::is_blank(statement)) return "There's nothing to sign.";
  // Both are copied out in one hold, so the answer is worded with the lock released and the
  // signature and key belong together.
  struct Signed {
    vesk::Bytes signature;
    vesk::ByteArray<vesk::PublicKey::kSize> public_key;
  };
  // A poisoned lock and a failed signing both end as nothing here, and so share one refusal.
  const auto signed_statement =
      with_state(world, [&](const WorldState& s) -> std::optional<Signed> {
        auto signature = vesk::covenant::oracle_sign(s.keys.agent_key, vesk::as_bytes(statement));
        if (!signature) return std::nullopt;
        return Signed{std::move(*signature), s.keys.agent_key.public_key().compressed()};
      }).value_or(std::nullopt);
  if (!signed_statement) return "I couldn't sign that.";
  return "Signed — this statement is now cryptographically bound to my identity. Anyone can "
         "verify it came from me:\n\nstatement: \"" +
         std::string(statement) +
         "\"\nsignature: " + vesk::hex::encode(signed_statement->signature) +
         "\npubkey: " + vesk::hex::encode(signed_statement->public_key);
}

std::string verify_statement(std::string_view statement, std::string_view signature_hex,
                             std::string_view public_key_hex) {
  // Both texts are decoded before either is judged, so the refusal doesn't tell which one was bad
  // hex.
  const auto signature = hex_bytes(signature_hex);
  const auto key_bytes = hex_bytes(public_key_hex);
  if (!signature || !key_bytes) return "The signature or public key isn't valid hex.";
  const auto key = vesk::PublicKey::parse(*key_bytes);
  if (!key) return "That public key is malformed.";
  const auto compact = vesk::parse_der_signature(*signature);
  if (!compact) return "That signature is malformed.";
  // The digest is taken here, since verify_compact checks a hash; the statement must be hashed
  // exactly as given, or one signed above would not verify.
  if (!vesk::verify_compact(*key, vesk::crypto::sha256(vesk::as_bytes(statement)), *compact)) {
    return "✗ Not verified — that signature does not match the statement and key. Do not trust "
           "the claim.";
  }
  return "✓ Verified. \"" + std::string(statement) + "\" was genuinely signed by the key " +
         std::string(text::first_chars(public_key_hex, kKeyPrefixChars)) +
         "… — you can trust it.";
}

}  // namespace dozez::world
