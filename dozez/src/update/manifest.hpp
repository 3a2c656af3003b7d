#pragma once
// The release manifest the maker publishes, and its signature. A release is installed only when
// its manifest is signed by the maker's release key: the digest in it pins the archive, the
// signature pins the digest to the maker, so whoever answers the manifest address (or points
// VESKS_UPDATE_URL elsewhere) cannot choose what the daemon installs and runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vesk/keys.hpp>

namespace dozez::update {

struct Manifest {
  std::string version;
  std::string zip_url;
  std::string zip_sha256;  // lowercase hex, compared exactly with the archive's digest
  std::uint64_t zip_bytes = 0;
  bool installer_required = false;
  std::optional<std::string> notes;
  // Hex of a DER secp256k1 signature (low S) over SHA-256 of signed_text.
  std::optional<std::string> zip_sig;

  static constexpr std::string_view kName = "Manifest";
  void fields(auto& f) {
    f.required("version", version);
    f.required("zipUrl", zip_url);
    f.required("zipSha256", zip_sha256);
    f.required("zipBytes", zip_bytes);
    f.defaulted("installerRequired", installer_required);
    f.optional("notes", notes);
    f.optional("zipSig", zip_sig);
  }
};

// The strict reader: the required keys, no key twice, right types; others ignored.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// "dozez-update\n{version}\n{zipSha256}\n{zipBytes}\n": what the signature covers.
std::string signed_text(const Manifest& manifest);

// The signature of `signed_text` by `key`, as the manifest carries it (hex of DER).
std::string sign(const Manifest& manifest, const vesk::SecretKey& key);

// Whether `zipSig` is a low-S signature of signed_text by `key`.
bool signed_by(const Manifest& manifest, const vesk::PublicKey& key);

// The maker's release key (compressed SEC1, hex); its secret key is kept off this repository.
inline constexpr std::string_view kReleaseKeyHex = "0223161f1be7a1c050342fb28213cd14f4378d0b5845c91978711ae2cdd13f374e";
const vesk::PublicKey& release_key();

}  // namespace dozez::update
