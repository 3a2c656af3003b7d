#pragma once
// A keystore.vk for tests that need one standing there: whole in its structure (the header, room
// for the sealed words, the tag), so the daemon takes it for a keystore, yet it opens under no
// passphrase.
#include <string>

#include "vesk/keystore.hpp"

namespace dozez::testing {

inline std::string unopened_keystore() {
  vesk::keystore::KeystoreFile file;
  file.ciphertext.assign(200, 0x5a);
  const vesk::Bytes bytes = vesk::keystore::to_file_bytes(file);
  return {bytes.begin(), bytes.end()};
}

}  // namespace dozez::testing
