// The maker's release signer, built beside the daemon and never shipped with it. The secret key
// lives in a file outside the repository; the daemon carries only the public key.
//
//   dozez-sign-release new-key KEYFILE          a fresh key into KEYFILE (0600); prints the public key
//   dozez-sign-release public-key KEYFILE       prints the public key of KEYFILE
//   dozez-sign-release sign KEYFILE MANIFEST    adds "zipSig" to the manifest file, in place
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <vesk/hex.hpp>
#include <vesk/keys.hpp>

#include "text/text.hpp"
#include "update/manifest.hpp"

namespace {

int usage() {
  std::cerr << "usage: dozez-sign-release new-key KEYFILE | public-key KEYFILE | sign KEYFILE MANIFEST\n";
  return 2;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<vesk::SecretKey> read_key(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  const auto bytes = vesk::hex::decode<vesk::SecureBytes>(dozez::text::trim_white_space(*text));
  if (!bytes) return std::nullopt;
  return vesk::SecretKey::parse(vesk::ByteView(bytes->data(), bytes->size()));
}

std::string public_hex(const vesk::SecretKey& key) {
  const vesk::PublicKey pub = key.public_key();
  return vesk::hex::encode(pub.view());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string key_path = argv[2];

  if (command == "new-key" && argc == 3) {
    const vesk::SecretKey key = vesk::SecretKey::generate();
    const mode_t old_mask = ::umask(077);
    std::ofstream out(key_path, std::ios::binary | std::ios::trunc);
    ::umask(old_mask);
    const auto secret = vesk::hex::encode<vesk::SecureString>(key.view());
    out << secret.view() << "\n";
    if (!out.flush()) {
      std::cerr << "cannot write " << key_path << "\n";
      return 1;
    }
    std::cout << public_hex(key) << "\n";
    return 0;
  }

  const auto key = read_key(key_path);
  if (!key) {
    std::cerr << "cannot read a secret key (64 hex digits) from " << key_path << "\n";
    return 1;
  }
  if (command == "public-key" && argc == 3) {
    std::cout << public_hex(*key) << "\n";
    return 0;
  }
  if (command != "sign" || argc != 4) return usage();

  const std::string manifest_path = argv[3];
  const auto text = read_file(manifest_path);
  if (!text) {
    std::cerr << "cannot read " << manifest_path << "\n";
    return 1;
  }
  const auto manifest = dozez::update::parse_manifest(*text);
  if (!manifest) {
    std::cerr << "not a release manifest: " << manifest.error() << "\n";
    return 1;
  }
  // Keep the file's own keys and order; only zipSig is added or replaced.
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(*text);
  out["zipSig"] = dozez::update::sign(*manifest, *key);
  std::ofstream file(manifest_path, std::ios::binary | std::ios::trunc);
  file << out.dump(2) << "\n";
  if (!file.flush()) {
    std::cerr << "cannot write " << manifest_path << "\n";
    return 1;
  }
  std::cout << "signed " << manifest->version << " (" << manifest->zip_bytes << " bytes, sha256 "
            << manifest->zip_sha256 << ")\n";
  return 0;
}
