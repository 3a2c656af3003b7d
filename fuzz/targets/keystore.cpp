// vesk::keystore::from_file_bytes and decrypt on the bytes of a keystore file, and open on the
// daemon's other sealed values. Argon2id costs come from the file; so each run stays fast,
// costs above a few KiB and passes are cut down before decrypt sees them, except costs far past
// what decrypt accepts, which must be refused before any work. Properties:
//  - a file that reads writes back to exactly the same bytes;
//  - decrypt answers KeyDerivation only for costs outside what it accepts, else WrongPassphrase
//    unless the file really opens;
//  - a payload sealed under costs and a passphrase from the input opens to the same payload;
//  - decrypt_knowing_start answers as decrypt does, and tells a fitting passphrase only for a file
//    that does not open: under the sealing passphrase, exactly when a cut leaves the known start.
#include "support/check.hpp"
#include "vesk/keystore.hpp"

namespace {

using vesk::ByteView;
using vesk::Bytes;
namespace keystore = vesk::keystore;
using keystore::KdfParams;
using keystore::KeystoreError;

constexpr std::string_view kPassphrase = "fuzz passphrase";

bool cheap(const KdfParams& k) { return k.m_cost <= 64 && k.t_cost <= 2 && k.p_cost <= 4; }

// Far beyond the defaults in one dimension: refused without running Argon2.
bool absurd(const KdfParams& k) {
  return std::uint64_t{k.m_cost} > 16ull * keystore::kDefaultKdf.m_cost || k.t_cost > 16 * keystore::kDefaultKdf.t_cost ||
         k.p_cost > 16 * keystore::kDefaultKdf.p_cost;
}

bool within_argon2(const KdfParams& k) {
  return k.p_cost >= 1 && k.t_cost >= 1 && k.m_cost >= 8 && std::uint64_t{k.m_cost} >= 8ull * k.p_cost;
}

void check_file(ByteView raw) {
  auto file = keystore::from_file_bytes(raw);
  if (!file) {
    FUZZ_CHECK(file.error() == KeystoreError::Malformed);
    return;
  }
  const Bytes written = keystore::to_file_bytes(*file);
  FUZZ_CHECK(written.size() == raw.size() && std::equal(written.begin(), written.end(), raw.begin()));

  // Refused outright: running these would take far too long, so decrypt must not.
  if (absurd(file->kdf) || !within_argon2(file->kdf) ||
      std::uint64_t{file->kdf.m_cost} * file->kdf.t_cost > 16ull * keystore::kDefaultKdf.m_cost * keystore::kDefaultKdf.t_cost) {
    const auto opened = keystore::decrypt(vesk::as_bytes(kPassphrase), *file);
    FUZZ_CHECK(!opened && opened.error() == KeystoreError::KeyDerivation);
    return;
  }
  if (!cheap(file->kdf)) file->kdf = {8 + file->kdf.m_cost % 57, 1 + file->kdf.t_cost % 2, 1};
  const auto opened = keystore::decrypt(vesk::as_bytes(kPassphrase), *file);
  if (!opened) FUZZ_CHECK(opened.error() == KeystoreError::WrongPassphrase);
  const auto told = keystore::decrypt_knowing_start(vesk::as_bytes(kPassphrase), *file, vesk::as_bytes(kPassphrase));
  FUZZ_CHECK(told.has_value() == opened.has_value());
  if (!told) FUZZ_CHECK(told.error().error == opened.error());
}

void check_sealed(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string passphrase = in.text(32);
  const Bytes payload = in.bytes(256);
  const KdfParams kdf{static_cast<std::uint32_t>(8 + in.below_or_at(24)), static_cast<std::uint32_t>(1 + in.below_or_at(1)), 1};
  const auto file = keystore::encrypt(vesk::as_bytes(passphrase), payload, kdf);
  FUZZ_CHECK(file.has_value());
  const auto reread = keystore::from_file_bytes(keystore::to_file_bytes(*file));
  FUZZ_CHECK(reread && *reread == *file);
  const auto opened = keystore::decrypt(vesk::as_bytes(passphrase), *reread);
  FUZZ_CHECK(opened && opened->size() == payload.size() && std::equal(payload.begin(), payload.end(), opened->begin()));

  // Cut short, it opens under no passphrase; the sealing one fits while the cut leaves the start.
  const ByteView known = ByteView(payload).first(std::min<std::size_t>(payload.size(), 16));
  keystore::KeystoreFile cut = *file;
  cut.ciphertext.resize(in.below_or_at(cut.ciphertext.size() - 1));
  const auto told = keystore::decrypt_knowing_start(vesk::as_bytes(passphrase), cut, known);
  FUZZ_CHECK(!told && told.error().error == KeystoreError::WrongPassphrase);
  FUZZ_CHECK(told.error().passphrase_fits == (cut.ciphertext.size() >= known.size()));
}

void check_open(ByteView raw) {
  const auto key = keystore::derive_key(vesk::as_bytes("fuzz"), vesk::as_bytes("key"));
  const auto opened = keystore::open(key, raw);
  if (raw.size() < keystore::kNonceSize + keystore::kTagSize) FUZZ_CHECK(!opened);
  if (!opened) {
    FUZZ_CHECK(opened.error() == (raw.size() < keystore::kNonceSize ? KeystoreError::Malformed
                                                                     : KeystoreError::WrongPassphrase));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView raw(data, size);
  check_file(raw);
  check_open(raw);
  if (size < 200) check_sealed(data, size);
  return 0;
}
