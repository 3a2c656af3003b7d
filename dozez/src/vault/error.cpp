/*
 * Turns a VaultError into the text its owner reads. message() first deals with the two kinds whose
 * words come from the keystore library; for the rest it joins the fixed text from text_of() to the
 * stored detail. The stream operator prints that same text.
 */
#include "vault/error.hpp"

#include "store/keystore_files.hpp"
#include "world/error.hpp"

namespace dozez::vault {

namespace {

// The whole message of a kind without a detail, or the beginning the detail follows.
std::string_view text_of(VaultError::Kind kind) {
  using Kind = VaultError::Kind;
  // No default case, so a compiler that checks switches over enums can point out a kind added
  // without a text here.
  switch (kind) {
    case Kind::PassphraseTooShort: return kPassphraseTooShort;
    case Kind::KeystoreExists: return kKeystoreExists;
    case Kind::OrphanedVesks: return kOrphanedVesks;
    case Kind::RegistryUnreadable: return kRegistryUnreadable;
    case Kind::NoKeystore: return kNoKeystore;
    // Empty for this kind and LegacyPhraseUnread because their detail is already the whole
    // message.
    case Kind::KeystoreDamaged: return {};
    case Kind::LegacyPhraseUnread: return {};
    // message() answers this kind and Keystore before it would call here.
    case Kind::WrongPassphrase: return {};
    case Kind::Keystore: return {};
    case Kind::JobFailed: return kJobFailed;
    case Kind::PayloadCorrupt: return kPayloadCorrupt;
    case Kind::OracleMalformed: return kOracleMalformed;
    case Kind::SignatureError: return kSignatureError;
    case Kind::BundleUnwritable: return {};
    case Kind::SelfCheckFailed: return kSelfCheckFailed;
    case Kind::WouldReplace: return kWouldReplace;
    case Kind::CouldNotWrite: return kCouldNotWrite;
    case Kind::SeedInvalid: return kBootSeedInvalid;
    case Kind::ForeignRow: return kForeignRow;
    case Kind::FolderNotMade: return kFolderNotMade;
    case Kind::NeedsLegacyOracle: return kNeedsLegacyOracle;
    case Kind::OracleDerivationFailed: return kOracleDerivationFailed;
    case Kind::WorldNotOpened: return {};
    case Kind::NoMindOrName: return kNoMindOrName;
    case Kind::HasBloodline: return kHasBloodline;
    case Kind::LegacyPhrasePresent: return kLegacyPhrasePresent;
    case Kind::Unnamed: return kUnnamed;
    case Kind::MustBeUnlocked: return kMustBeUnlocked;
    case Kind::BloodlineSeedInvalid: return kBloodlineSeedInvalid;
    case Kind::KeyDerivationFailed: return world::kKeyDerivationFailed;
    case Kind::HomeNotWritten: return kHomeNotWritten;
    case Kind::HomeNotOpened: return kHomeNotOpened;
    case Kind::NotRegistered: return kNotRegistered;
    // Easily mixed up with Kind::WorldNotOpened, which has no beginning of its own: this kind puts
    // kWorldNotOpened before its detail.
    case Kind::NewbornNotOpened: return kWorldNotOpened;
    case Kind::NoFreeIndex: return kNoFreeIndex;
    case Kind::RegistryError: return {};
  }
  return {};
}

}  // namespace

// Use this to make a Kind::Keystore error: the plain constructor would leave keystore_ at its
// default, Malformed, whatever the cause.
VaultError VaultError::keystore(vesk::keystore::KeystoreError error) {
  VaultError out(Kind::Keystore);
  out.keystore_ = error;
  return out;
}

// Errors of other kinds hold that default too, so the kind is checked before the field is given
// out.
std::optional<vesk::keystore::KeystoreError> VaultError::keystore_error() const noexcept {
  if (kind_ != Kind::Keystore) return std::nullopt;
  return keystore_;
}

std::string VaultError::message() const {
  if (kind_ == Kind::Keystore) return std::string(vesk::keystore::error_message(keystore_));
  if (kind_ == Kind::WrongPassphrase) {
    return std::string(vesk::keystore::error_message(vesk::keystore::KeystoreError::WrongPassphrase)) +
           std::string(kNoPassphraseOpensIt) + std::string(store::kKeystoreWayBack);
  }
  // CouldNotWrite with the detail "disk full" gives "could not write keystore: disk full"; an
  // empty detail leaves the kind's text alone.
  return std::string(text_of(kind_)) + detail_;
}

std::ostream& operator<<(std::ostream& out, const VaultError& error) {
  return out << error.message();
}

}  // namespace dozez::vault
