// The owner's texts of the vault's and the World's errors: each kind alone or with its detail.
// The routes answer these bytes, so every kind is pinned here.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vault/error.hpp"
#include "vesk/keystore.hpp"
#include "world/error.hpp"

namespace dozez::vault {
namespace {

using Kind = VaultError::Kind;

// Every row is built from a kind and a detail, and the whole text is compared, since a changed
// word would change what the owner reads. Kind::Keystore has no row: it carries a keystore error
// instead of a detail and is covered by the next test.
TEST(VaultError, EveryKindHasItsMessage) {
  struct Case {
    Kind kind;
    // Empty for the kinds whose text is fixed. Otherwise it either follows a lead-in, as "Is a
    // directory" does in "could not write keystore: Is a directory", or is the whole message, as
    // for KeystoreDamaged, BundleUnwritable and RegistryError.
    std::string detail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Kind::PassphraseTooShort, "", "passphrase must be at least 8 characters"},
      {Kind::KeystoreExists, "", "a keystore already exists — unlock it instead"},
      {Kind::OrphanedVesks, "",
       "this machine already has Vesks but neither their keystore nor their recovery phrase — put "
       "keystore.vk (or seed.phrase) back in the data directory instead of creating a new vault"},
      {Kind::RegistryUnreadable, "vesks.json is damaged: x",
       "cannot create a vault while the Vesk registry cannot be read: vesks.json is damaged: x"},
      {Kind::NoKeystore, "", "no keystore to unlock"},
      {Kind::KeystoreDamaged, "keystore file is damaged: /d/keystore.vk is a folder, not a file",
       "keystore file is damaged: /d/keystore.vk is a folder, not a file"},
      {Kind::LegacyPhraseUnread, "seed.phrase does not read as a recovery phrase: /d/seed.phrase is empty — x",
       "seed.phrase does not read as a recovery phrase: /d/seed.phrase is empty — x"},
      {Kind::WrongPassphrase, "",
       "wrong passphrase, or the keystore was tampered with — if no passphrase you know opens it, it may be "
       "damaged: to restore, move it out of the data folder, write the 24 words of your recovery phrase to "
       "seed.phrase there and create the vault again"},
      {Kind::JobFailed, "cancelled", "keystore job failed: cancelled"},
      {Kind::PayloadCorrupt, "", "keystore payload is corrupt"},
      {Kind::OracleMalformed, "", "oracle key is malformed"},
      {Kind::SignatureError, "", "signature error"},
      {Kind::BundleUnwritable, "invalid UTF-8", "invalid UTF-8"},
      {Kind::SelfCheckFailed, "", "keystore self-check failed — refusing to proceed"},
      {Kind::WouldReplace, "", "a keystore already exists — refusing to replace it"},
      {Kind::CouldNotWrite, "Is a directory", "could not write keystore: Is a directory"},
      {Kind::SeedInvalid, "", "the recovery phrase is not valid — the vault stays locked"},
      {Kind::ForeignRow, "", "it does not belong to this recovery phrase"},
      {Kind::FolderNotMade, "Permission denied", "its folder cannot be made: Permission denied"},
      {Kind::NeedsLegacyOracle, "", "it needs its legacy oracle but the keystore has none"},
      {Kind::OracleDerivationFailed, "bad path", "oracle derivation failed: bad path"},
      {Kind::WorldNotOpened, "seed invalid: x", "seed invalid: x"},
      {Kind::NoMindOrName, "", "no mind or name set yet"},
      {Kind::HasBloodline, "",
       "this machine already has a bloodline — unlock it and mint a sibling"},
      {Kind::LegacyPhrasePresent, "",
       "this machine still holds an older Vesk's recovery phrase — create the vault to carry it "
       "over, then mint a sibling"},
      {Kind::Unnamed, "", "a Vesk must be named before it can be minted"},
      {Kind::MustBeUnlocked, "", "the vault must be unlocked to draw a new soul"},
      {Kind::BloodlineSeedInvalid, "wrong word count", "bloodline seed invalid: wrong word count"},
      {Kind::KeyDerivationFailed, "bad path", "key derivation failed: bad path"},
      {Kind::HomeNotWritten, "No space left on device",
       "could not write the newborn's home: No space left on device"},
      {Kind::HomeNotOpened, "Permission denied",
       "could not open the newborn's home: Permission denied"},
      {Kind::NotRegistered, "cannot write vesks.json: x",
       "could not register the newborn: cannot write vesks.json: x"},
      {Kind::NewbornNotOpened, "VESKS_CHAIN=node but backend failed: x",
       "could not open the newborn's world: VESKS_CHAIN=node but backend failed: x"},
      {Kind::NoFreeIndex, "", "no free account index is left for a sibling"},
      {Kind::RegistryError, "cannot read vesks.json: x", "cannot read vesks.json: x"},
  };
  for (const Case& c : cases) {
    const VaultError error(c.kind, c.detail);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.kind(), c.kind);
    // Only an error made from a keystore error carries one, so for all these kinds it must be
    // absent.
    EXPECT_EQ(error.keystore_error(), std::nullopt) << c.message;
    std::ostringstream printed;
    // Streaming an error prints the same text as message(), which is what makes failed assertions
    // that print an error readable.
    printed << error;
    EXPECT_EQ(printed.str(), c.message);
  }
}

// An error of the keystore library is wrapped, not reworded: the kind only says where it came
// from, the original value can be read back, and the message is the library's own.
TEST(VaultError, KeystoreErrorsKeepTheKeystoresOwnWords) {
  namespace keystore = vesk::keystore;
  // WrongPassphrase exists both here and as a VaultError kind of its own. Wrapped like this it
  // keeps the short text of the library, without the advice on restoring that the vault's own kind
  // gives.
  for (auto e : {keystore::KeystoreError::WrongPassphrase, keystore::KeystoreError::Malformed,
                 keystore::KeystoreError::KeyDerivation}) {
    const VaultError error = VaultError::keystore(e);
    EXPECT_EQ(error.kind(), Kind::Keystore);
    EXPECT_EQ(error.keystore_error(), e);
    EXPECT_EQ(error.message(), keystore::error_message(e));
  }
  // Both have the kind Keystore, so comparing kinds alone would call them equal. The wrapped error
  // has to count as well.
  EXPECT_NE(VaultError::keystore(keystore::KeystoreError::WrongPassphrase),
            VaultError::keystore(keystore::KeystoreError::Malformed));
}

}  // namespace
}  // namespace dozez::vault

namespace dozez::world {
namespace {

// These texts travel further: a vault error can carry one as its detail. "seed invalid: x" is the
// whole message of WorldNotOpened in the table above, and the VESKS_CHAIN text follows the lead-in
// of NewbornNotOpened. A change of wording here therefore reaches the owner through the vault's
// errors too.
TEST(WorldError, EveryKindHasItsMessage) {
  using Kind = WorldError::Kind;
  // The detail says which word was at fault, and the kind only adds what was being read.
  EXPECT_EQ(WorldError(Kind::SeedInvalid, "word 3").message(), "seed invalid: word 3");
  EXPECT_EQ(WorldError(Kind::KeyDerivationFailed, "bad path").message(),
            "key derivation failed: bad path");
  EXPECT_EQ(WorldError(Kind::NodeBackendFailed, "cannot read x").message(),
            "VESKS_CHAIN=node but backend failed: cannot read x");
}

}  // namespace
}  // namespace dozez::world
