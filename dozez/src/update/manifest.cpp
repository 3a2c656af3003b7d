/*
 * Reads a release manifest and makes or checks its signature. sign and signed_by both hash
 * signed_text, so a change to its layout invalidates signatures already issued.
 */
#include "update/manifest.hpp"

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>

#include "json/record.hpp"

namespace dozez::update {

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto read = json::read<Manifest>(text);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::string signed_text(const Manifest& manifest) {
  return "dozez-update\n" + manifest.version + "\n" + manifest.zip_sha256 + "\n" + std::to_string(manifest.zip_bytes) +
         "\n";
}

std::string sign(const Manifest& manifest, const vesk::SecretKey& key) {
  const auto digest = vesk::crypto::sha256(vesk::as_bytes(signed_text(manifest)));
  return vesk::hex::encode(key.sign_der(digest.view()));
}

bool signed_by(const Manifest& manifest, const vesk::PublicKey& key) {
  // A missing signature or undecodable hex counts as unsigned, not as an error.
  if (!manifest.zip_sig) return false;
  const auto der = vesk::hex::decode(*manifest.zip_sig);
  if (!der) return false;
  const auto digest = vesk::crypto::sha256(vesk::as_bytes(signed_text(manifest)));
  return vesk::verify_der(key, digest.view(), *der);
}

const vesk::PublicKey& release_key() {
  // Parsed once, on first use. Both dereferences need kReleaseKeyHex to be valid hex of a valid
  // key, so test release_key after changing it.
  static const vesk::PublicKey key = [] {
    const auto bytes = vesk::hex::decode(kReleaseKeyHex);
    return *vesk::PublicKey::parse(*bytes);
  }();
  return key;
}

}  // namespace dozez::update
