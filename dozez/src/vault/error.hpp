#pragma once
// Why a vault operation (create, unlock, boot, mint) failed or skipped a Vesk. The kind says
// what went wrong; the detail, for the kinds that carry one, is the cause from below (an
// operating system's or the registry's words, the reason a key did not derive), and message()
// puts the two together in the owner's words. The routes answer with message() and choose the
// status by route, in one place each. Neither kind nor detail ever holds a secret.
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesk/keystore.hpp"

namespace dozez::vault {

// The messages, or their beginnings where a detail follows.

// Creating and unlocking.
inline constexpr std::string_view kPassphraseTooShort = "passphrase must be at least 8 characters";
inline constexpr std::string_view kKeystoreExists = "a keystore already exists — unlock it instead";
// Registry rows but no phrase to open them: a Vesk id comes from the phrase, so a new phrase
// would open none of them (and would set the memories of those with folders aside as damaged).
inline constexpr std::string_view kOrphanedVesks =
    "this machine already has Vesks but neither their keystore nor their recovery phrase — put "
    "keystore.vk (or seed.phrase) back in the data directory instead of creating a new vault";
// The registry is there but cannot be read, so it is unknown which Vesks would be orphaned.
inline constexpr std::string_view kRegistryUnreadable =
    "cannot create a vault while the Vesk registry cannot be read: ";
inline constexpr std::string_view kNoKeystore = "no keystore to unlock";
// After the keystore's own "wrong passphrase, or the keystore was tampered with": a keystore that
// no passphrase opens may be damaged in a way its layout cannot show, and the way back is the same.
inline constexpr std::string_view kNoPassphraseOpensIt =
    " — if no passphrase you know opens it, it may be damaged: ";
inline constexpr std::string_view kJobFailed = "keystore job failed: ";
inline constexpr std::string_view kPayloadCorrupt = "keystore payload is corrupt";
inline constexpr std::string_view kOracleMalformed = "oracle key is malformed";
inline constexpr std::string_view kSignatureError = "signature error";

// Writing the keystore.
inline constexpr std::string_view kSelfCheckFailed =
    "keystore self-check failed — refusing to proceed";
inline constexpr std::string_view kCouldNotWrite = "could not write keystore: ";
// A keystore is written once per machine. Two creations racing past their callers' checks must
// not let the later one replace a keystore whose phrase the earlier one already handed out.
inline constexpr std::string_view kWouldReplace =
    "a keystore already exists — refusing to replace it";

// Booting.
inline constexpr std::string_view kBootSeedInvalid =
    "the recovery phrase is not valid — the vault stays locked";
inline constexpr std::string_view kForeignRow = "it does not belong to this recovery phrase";
inline constexpr std::string_view kFolderNotMade = "its folder cannot be made: ";
inline constexpr std::string_view kNeedsLegacyOracle =
    "it needs its legacy oracle but the keystore has none";
inline constexpr std::string_view kOracleDerivationFailed = "oracle derivation failed: ";

// Minting.
inline constexpr std::string_view kNoMindOrName = "no mind or name set yet";
inline constexpr std::string_view kHasBloodline =
    "this machine already has a bloodline — unlock it and mint a sibling";
inline constexpr std::string_view kLegacyPhrasePresent =
    "this machine still holds an older Vesk's recovery phrase — create the vault to carry it "
    "over, then mint a sibling";
inline constexpr std::string_view kUnnamed = "a Vesk must be named before it can be minted";
inline constexpr std::string_view kMustBeUnlocked = "the vault must be unlocked to draw a new soul";
inline constexpr std::string_view kBloodlineSeedInvalid = "bloodline seed invalid: ";
inline constexpr std::string_view kHomeNotWritten = "could not write the newborn's home: ";
inline constexpr std::string_view kHomeNotOpened = "could not open the newborn's home: ";
inline constexpr std::string_view kNotRegistered = "could not register the newborn: ";
inline constexpr std::string_view kWorldNotOpened = "could not open the newborn's world: ";
inline constexpr std::string_view kNoFreeIndex = "no free account index is left for a sibling";

class VaultError {
 public:
  enum class Kind : std::uint8_t {
    // Creating and unlocking.
    PassphraseTooShort,
    KeystoreExists,
    OrphanedVesks,
    RegistryUnreadable,  // creating; detail: the registry's words
    NoKeystore,
    KeystoreDamaged,     // something stands at keystore.vk that was not read; detail: the whole message
    LegacyPhraseUnread,  // seed.phrase is there but does not read; detail: the whole message
    WrongPassphrase,     // the unlock's: the keystore's own words, then the way back
    Keystore,            // the keystore's own error (VaultError::keystore)
    JobFailed,           // the blocking job itself failed; detail: its text
    PayloadCorrupt,
    OracleMalformed,
    SignatureError,
    // Writing the keystore.
    BundleUnwritable,  // detail: the JSON writer's text, which is the whole message
    SelfCheckFailed,
    WouldReplace,
    CouldNotWrite,  // detail: the operating system's words
    // Booting, and the rows a boot skips.
    SeedInvalid,
    ForeignRow,
    FolderNotMade,  // detail: the operating system's words
    NeedsLegacyOracle,
    OracleDerivationFailed,  // detail: why the key did not derive
    WorldNotOpened,          // detail: the World's message, which is the whole message
    // Minting.
    NoMindOrName,
    HasBloodline,
    LegacyPhrasePresent,
    Unnamed,
    MustBeUnlocked,
    BloodlineSeedInvalid,  // detail: the parser's reason
    KeyDerivationFailed,   // detail: why the key did not derive
    HomeNotWritten,        // detail: the operating system's or the save's words
    HomeNotOpened,         // detail: the operating system's words
    NotRegistered,         // detail: the registry's words
    NewbornNotOpened,      // detail: why the newborn's World did not open
    NoFreeIndex,
    RegistryError,  // minting; detail: the registry's words, which are the whole message
  };

  VaultError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}  // NOLINT
  static VaultError keystore(vesk::keystore::KeystoreError error);

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // Set for Kind::Keystore only.
  std::optional<vesk::keystore::KeystoreError> keystore_error() const noexcept;

  // The owner's text: the kind's message, or its beginning followed by the detail.
  std::string message() const;

  bool operator==(const VaultError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  vesk::keystore::KeystoreError keystore_ = vesk::keystore::KeystoreError::Malformed;
};

std::ostream& operator<<(std::ostream& out, const VaultError& error);

// std::unexpected of a VaultError, for the operations' return statements.
inline std::unexpected<VaultError> fail(VaultError::Kind kind, std::string detail = {}) {
  return std::unexpected(VaultError(kind, std::move(detail)));
}

}  // namespace dozez::vault
