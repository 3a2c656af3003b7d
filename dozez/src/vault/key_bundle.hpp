#pragma once
// The payload sealed in "keystore.vk": the machine's recovery phrase and, for a Vesk carried
// over from the single-Vesk layout, its legacy oracle key.
#include <expected>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"

namespace dozez::vault {

struct KeyBundle {
  vesk::SecureString seed_phrase;     // 24 words separated by single spaces
  vesk::SecureString oracle_key_hex;  // 64 lowercase hex digits, or empty when there is no key

  // Compact JSON with exactly these two keys in this order:
  // {"seed_phrase":"…","oracle_key_hex":"…"}. Fails with the JSON writer's error text (a field
  // that is not valid UTF-8).
  std::expected<vesk::SecureString, std::string> serialize() const;

  // Accepts an object holding both keys in any order (other keys skipped, a repeated or
  // missing key or a non-string value refused), or an array of exactly two strings; white space
  // around tokens, nothing else after the value. The error is the strict reader's
  // (json/record.hpp): it names what was expected ("struct KeyBundle") and where, and never
  // quotes the payload.
  static std::expected<KeyBundle, std::string> deserialize(vesk::ByteView bytes);

  static constexpr std::string_view kName = "KeyBundle";
  static constexpr bool kHoldsSecrets = true;
  void fields(auto& f) {
    f.required("seed_phrase", seed_phrase);
    f.required("oracle_key_hex", oracle_key_hex);
  }

  bool operator==(const KeyBundle&) const = default;
};

}  // namespace dozez::vault
