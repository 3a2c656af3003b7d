#pragma once
// The vault's files in the data directory: the sealed keystore "keystore.vk" and the plaintext
// key files of older installations, "seed.phrase" (the recovery phrase as text) and
// "oracle.devkey" (the oracle key's raw private-key bytes). The daemon reads the plaintext files
// when the vault is created, and seed.phrase when one is found beside the keystore at an unlock;
// it never writes them, and only makes a seed.phrase it leaves beside the keystore owner-only. A
// keystore sealing a phrase the daemon drew waits as "keystore.vk.unshown" until its words are
// about to be shown. Nothing here takes a lock or prints, apart from the removal warnings.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/files.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kKeystoreFile = "keystore.vk";
inline constexpr std::string_view kLegacyPhraseFile = "seed.phrase";
inline constexpr std::string_view kLegacyOracleFile = "oracle.devkey";

// <data>/keystore.vk
fs::path keystore_path(const fs::path& data_dir);

// A keystore sealing a recovery phrase the daemon drew (a create, a first mint) lies under this
// name until the answer showing its words is about to be written; only then does it become
// keystore.vk, so that no phrase is the vault's before its owner is sent the words, and no word
// leaves before the keystore has its place. One found at the start never took its place: the
// daemon ended first (store::reconcile).
inline constexpr std::string_view kUnshownKeystoreFile = "keystore.vk.unshown";
// <data>/keystore.vk.unshown
fs::path unshown_keystore_path(const fs::path& data_dir);
// Renames <data>/keystore.vk.unshown to keystore.vk, never over anything standing there: one
// metadata call, no descriptor. The system's error when it fails; the file then stays where it
// was.
std::expected<void, std::error_code> place_unshown_keystore(const fs::path& data_dir);
// Makes a rename in the data folder outlive a power cut (fsync of the folder); a folder that
// refuses it has still been renamed in. Blocking.
void sync_data_folder(const fs::path& data_dir);

// True when anything stands at <data>/keystore.vk, a link to nothing included: whatever it is,
// a new keystore must not take its place.
bool keystore_exists(const fs::path& data_dir);
// True when anything stands at <data>/seed.phrase, whatever it holds, a link to nothing or a
// link loop included: the owner's phrase on a stick not mounted is still theirs, and no new
// phrase may be drawn in its place.
bool legacy_phrase_exists(const fs::path& data_dir);

// The whole of <data>/keystore.vk, or why it was not read: missing, not a regular file, larger
// than any keystore, or the system's error. A want of descriptors or memory is thrown as
// std::system_error instead: the daemon was short, the file is not at fault.
std::expected<vesk::Bytes, ReadError> read_keystore(const fs::path& data_dir);

// The fewest bytes a keystore.vk holds: its header, the shortest bundle a keystore may seal (the
// 24 words at their shortest with a space between each two, in the bundle's briefest form,
// ["words",""]), and the tag.
std::size_t shortest_keystore();

// What every bundle this daemon seals begins with: an unlock whose passphrase fits a keystore
// that does not open tells from it that the file was cut short or altered.
inline constexpr std::string_view kSealedBundleStart = R"({"seed_phrase":")";

// The way back from a keystore that no passphrase opens, after " — ".
inline constexpr std::string_view kKeystoreWayBack =
    "to restore, move it out of the data folder, write the 24 words of your recovery phrase to "
    "seed.phrase there and create the vault again";

// The owner's sentence for a keystore.vk that is there but was not read, naming it:
// "keystore file is damaged: <path> is a FIFO, not a regular file — to restore, …" for what no
// writer leaves there (a folder, a device, a file larger than any keystore), "keystore file is
// unreadable: <path> cannot be read (…)" for the system's refusal (a link to nothing, no
// permission).
std::string keystore_damage_text(const fs::path& data_dir, const ReadError& error);

// The damaged sentence for the bytes of <data>/keystore.vk when they can be no keystore, judged
// from their structure alone: empty, shorter than shortest_keystore(), or not beginning with
// the keystore's magic and version. Nothing when they may be one: only the passphrase can tell.
std::optional<std::string> keystore_flaw(const fs::path& data_dir, vesk::ByteView bytes);

// The damaged sentence for a keystore.vk whose sealed part does not open under a passphrase
// that fits it (keystore::decrypt_knowing_start): the file changed after it was sealed.
std::string keystore_altered_text(const fs::path& data_dir);

// That sentence, or keystore_damage_text's, when what stands at <data>/keystore.vk cannot be
// read as a keystore; nothing when it is missing or may be one. File work: reads the file, and
// throws std::system_error for a shortage as read_keystore does.
std::optional<std::string> keystore_damage(const fs::path& data_dir);

// The text of <data>/seed.phrase without surrounding Unicode white space, as written there (not
// the canonical text), when it is valid UTF-8 and parses as a recovery phrase; otherwise nothing.
// A shortage throws as read_keystore's does: the file is there, only not read just now.
std::optional<vesk::SecureString> read_legacy_phrase(const fs::path& data_dir);

// Why <data>/seed.phrase, which is there, does not read as a recovery phrase (read_legacy_phrase
// gives none for it), in words that never quote the file: "cannot be read (Permission denied)",
// "is empty", "holds 23 words", "has its 24 words on 24 lines", "has capitals in word 3" and the
// like. Nothing when it is missing or reads. A shortage throws as read_keystore's does.
std::optional<std::string> legacy_phrase_flaw(const fs::path& data_dir);

// The refusal of a create or a first mint over a <data>/seed.phrase that is there and does not
// read: "seed.phrase does not read as a recovery phrase: <path> <legacy_phrase_flaw> — write the
// 24 words there …". Nothing when it is missing or reads. Never quotes the file. A shortage
// throws as read_keystore's does.
inline constexpr std::string_view kLegacyPhraseUnread = "seed.phrase does not read as a recovery phrase: ";
inline constexpr std::string_view kLegacyPhraseForm =
    " — write the 24 words there on one line, in order, in lower case, one space between each "
    "two, and create the vault again";
std::optional<std::string> legacy_phrase_refusal(const fs::path& data_dir);

// The sentence for a <data>/seed.phrase that stands beside a keystore, naming it, never its words:
// the recovery phrase in plain text where it should not be. The unlock removes it when it holds
// the keystore's own phrase as a create would have sealed it, and keeps any other with a line
// that names it (legacy_phrase_kept_text).
std::string legacy_phrase_beside_text(const fs::path& data_dir);

// What <data>/seed.phrase holds, set against the phrase a keystore seals.
struct PhraseBeside {
  enum class Kind {
    missing,
    sealed_text,   // the sealed phrase as a create reads it (white space around it aside)
    sealed_words,  // its words, in order, laid out otherwise: runs of white space, lines,
                   // capitals, a byte order mark
    other,         // other words, or none that read
    unread,        // the system refused the read, or it is no regular file
  };
  Kind kind = Kind::missing;
  ReadError read;  // for unread
};
// Compares the words without copying them. A shortage throws as read_keystore's does.
PhraseBeside legacy_phrase_against(const fs::path& data_dir, std::string_view sealed);

// The line for a <data>/seed.phrase beside the keystore that the unlock leaves in place, naming
// it, saying what is known of it and never its words: "<path> does not hold the keystore's
// recovery phrase and is left in place — …", "<path> holds the keystore's recovery phrase, laid
// out otherwise, and is left in place — …", "<path> could not be read (Input/output error) and
// is left in place — …".
std::string legacy_phrase_kept_text(const fs::path& data_dir, const PhraseBeside& beside);
inline constexpr std::string_view kLegacyPhraseKept =
    " and is left in place — move it out of the data folder and keep its words offline";

// Makes <data>/seed.phrase owner-only (0600) when it is a regular file (a link, and what it
// leads to, are left as they are). A failure is ignored: the file is named on the console either way.
void make_legacy_phrase_private(const fs::path& data_dir);

// An oracle key from its big-endian bytes: 32 of them, or 24 to 31 taken as the low-order end
// with zero bytes in front (older files dropped leading zeros). Nothing for any other length or
// a value outside [1, n-1].
std::optional<vesk::SecretKey> oracle_key_from_bytes(vesk::ByteView bytes);

// The key in <data>/oracle.devkey as oracle_key_from_bytes reads it; nothing as well for a
// missing or unreadable file. A shortage throws as read_keystore's does.
std::optional<vesk::SecretKey> read_legacy_oracle(const fs::path& data_dir);

// Which plaintext files to delete.
struct PlaintextKeys {
  bool phrase = true;
  bool oracle = true;
};

// Deletes "seed.phrase" and then "oracle.devkey" where they exist (each only when `which`
// names it). A deletion that fails prints "dozez: WARNING — could not remove plaintext {name}:
// {error}" on standard error and the next file is still tried. Never fails.
void remove_plaintext_keys(const fs::path& data_dir, PlaintextKeys which = {});

}  // namespace dozez::store
