/*
 * Finds, reads and judges the key files of the data folder: the sealed keystore and the plaintext
 * phrase and oracle files. Reads go through read_file or read_secret_file under one cap; a
 * shortage of descriptors or memory is thrown, while other failures come back as a value or as
 * text for the owner. Nothing is decrypted here: a keystore is judged by its size and header, and
 * a phrase file by its words. Comparing the phrase file with the sealed phrase and removing
 * plaintext are separate calls, so the caller decides when a file may go.
 */
#include "store/keystore_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/console.hpp"
#include "store/files.hpp"
#include "text/text.hpp"
#include "vesk/keystore.hpp"
#include "vesk/seed.hpp"

namespace dozez::store {

namespace {

// The key files are a few hundred bytes at most; anything far larger is not one of them.
constexpr std::uint64_t kKeyFileLimit = 64 * 1024;

// A key file is not read for want of descriptors or memory: the daemon's failure, not the file's,
// thrown so that the request is answered as such and the file is taken for neither none nor
// damaged. The text names the file, never calls it unreadable.
void throw_on_shortage(const ReadError& error, std::string_view name) {
  // An error of another kind returns normally and is the caller's to handle. The exception carries
  // the code, so whoever catches it can ask shortage() again.
  if (shortage(error.code)) throw std::system_error(error.code, "reading " + std::string(name));
}

// Whatever the flaw, the keystore can never open; the owner's way back is the recovery phrase.
std::string damaged_text(const fs::path& data_dir, std::string_view why) {
  // `why` is a predicate that follows the path, such as "is empty", and has no full stop of its
  // own.
  return "keystore file is damaged: " + keystore_path(data_dir).string() + " " + std::string(why) + " — " +
         std::string(kKeystoreWayBack);
}

// The briefest bundle around the words: ["words",""].
constexpr std::size_t kBriefestBundleFrame = 7;

// The binary search holds only while english_words() is sorted in byte order. The match is exact,
// so a capital makes it fail.
bool is_list_word(std::string_view word) {
  const auto words = vesk::seed::english_words();
  return std::binary_search(words.begin(), words.end(), word);
}

// A list word but for capitals A to Z. The lowered copy lives on the stack and is wiped.
bool is_list_word_in_capitals(std::string_view word) {
  std::array<char, 16> lowered{};
  // Also keeps the loop below inside the array; no list word is this long.
  if (word.size() > lowered.size()) return false;
  bool capitals = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    capitals = capitals || (c >= 'A' && c <= 'Z');
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Without a capital the answer is false even for a list word, so a true result means that
  // capitals are the word's only flaw.
  const bool listed = capitals && is_list_word(std::string_view(lowered.data(), word.size()));
  vesk::secure_wipe(lowered.data(), lowered.size());
  return listed;
}

// What the trimmed text of a seed.phrase that does not parse gets wrong, first thing first: how
// many words, how they are laid out, which word is not on the list, and last the checksum.
// Positions only: never a word.
std::string phrase_text_flaw(std::string_view text) {
  // Views into the caller's text, so no word of the phrase is copied to memory that would not be
  // wiped.
  std::vector<std::string_view> words;
  std::size_t lines = 1;
  bool tab = false;
  bool other_space = false;
  std::size_t word_start = std::string_view::npos;
  // Needs valid UTF-8 that is already trimmed: `lines` then counts only breaks between words, so
  // 24 words set one per line have 23 breaks and give 24.
  for (std::size_t at = 0; at < text.size();) {
    const text::Char c = text::decode(text, at);
    if (text::is_white_space(c.value)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
      lines += c.value == '\n' ? 1 : 0;
      tab = tab || c.value == '\t';
      other_space = other_space || (c.value != ' ' && c.value != '\n' && c.value != '\t');
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
    at += c.length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));

  // The count comes first because the texts below speak of 24 words.
  if (words.size() != vesk::seed::kWordCount) {
    return "holds " + std::to_string(words.size()) + (words.size() == 1 ? " word" : " words");
  }
  if (lines > 1) return "has its 24 words on " + std::to_string(lines) + " lines";
  if (tab) return "has tabs between its words";
  if (other_space) return "has white space other than single spaces between its words";
  std::size_t letters = 0;
  for (const std::string_view w : words) letters += w.size();
  // Only plain spaces are left between the words by now, so a well laid out text is its letters
  // plus 23. With 120 letters that is 143 bytes; 144 means one doubled space.
  if (text.size() != letters + words.size() - 1) return "has more than one space between two of its words";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_list_word(words[i])) continue;
    const std::string position = "word " + std::to_string(i + 1);
    if (is_list_word_in_capitals(words[i])) return "has capitals in " + position;
    return "has a " + position + " that is not one of the 2048 words of the English list";
  }
  // Count, layout and words have all passed, and the caller comes here only after parse_phrase
  // refused the text, which leaves the checksum.
  return "has 24 words of the list whose checksum does not match: a word is wrong or out of place";
}

// A byte order mark, which some editors put before the first word.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The words of a text, one after another, split at runs of Unicode white space: views into the
// text, never copies.
class Words {
 public:
  // The text must outlive this object and the words it gives out.
  explicit Words(std::string_view text) : text_(text) {}
  // The next word, or empty at the end.
  std::string_view next() {
    // Stops on the white space after a word without consuming it; the next call skips it. A word
    // has at least one character, so an empty view can only mean the end, and further calls keep
    // returning it.
    std::size_t start = std::string_view::npos;
    while (at_ < text_.size()) {
      const text::Char c = text::decode(text_, at_);
      if (text::is_white_space(c.value)) {
        if (start != std::string_view::npos) return text_.substr(start, at_ - start);
      } else if (start == std::string_view::npos) {
        start = at_;
      }
      at_ += c.length;
    }
    return start == std::string_view::npos ? std::string_view{} : text_.substr(start);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Whether two words are the same but for capitals A to Z.
bool same_in_lower_case(std::string_view a, std::string_view b) {
  // Lowering A to Z never changes a length, so sizes can be compared first. Other bytes must match
  // exactly, and two empty words are the same.
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An absent file is passed over in silence. A failed removal is only warned about on the console,
// so the caller carries on and gets no sign of it.
void remove_one(const fs::path& data_dir, std::string_view name) {
  const fs::path path = data_dir / name;
  if (!entry_exists(path)) return;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    console::failure("WARNING — could not remove plaintext " + std::string(name) + ": " +
                     ec.message());
  }
}

}  // namespace

fs::path keystore_path(const fs::path& data_dir) { return data_dir / kKeystoreFile; }

fs::path unshown_keystore_path(const fs::path& data_dir) { return data_dir / kUnshownKeystoreFile; }

// Never replaces a keystore that is already in place: the call then fails with errc::file_exists
// and the unshown one stays where it was.
std::expected<void, std::error_code> place_unshown_keystore(const fs::path& data_dir) {
  return rename_no_replace(unshown_keystore_path(data_dir), keystore_path(data_dir));
}

void sync_data_folder(const fs::path& data_dir) {
  // An empty data_dir stands for the working directory, but open() refuses an empty path.
  const fs::path folder = data_dir.empty() ? fs::path(".") : data_dir;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: a folder that does not open is skipped, and no result is reported. Flushing the
  // folder is what makes a rename within it last through a power loss.
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Counts whatever entry is there, even a folder or a dangling link, so true does not promise that
// read_keystore succeeds.
bool keystore_exists(const fs::path& data_dir) { return entry_exists(keystore_path(data_dir)); }

bool legacy_phrase_exists(const fs::path& data_dir) { return entry_exists(data_dir / kLegacyPhraseFile); }

// Throws std::system_error on a shortage; every other failure, a missing file included, is
// returned.
std::expected<vesk::Bytes, ReadError> read_keystore(const fs::path& data_dir) {
  auto text = read_file(keystore_path(data_dir), kKeyFileLimit);
  if (!text) {
    throw_on_shortage(text.error(), kKeystoreFile);
    return std::unexpected(std::move(text.error()));
  }
  return vesk::Bytes(text->begin(), text->end());
}

// A lower bound worked out once from the word list. With a shortest word of 3 letters, 24 words
// and the 23 spaces between them take 24 * 4 - 1 = 95 bytes; the bundle's frame makes it 102, and
// the header and tag come on top.
std::size_t shortest_keystore() {
  static const std::size_t size = [] {
    std::size_t shortest_word = SIZE_MAX;
    for (const std::string_view word : vesk::seed::english_words()) {
      shortest_word = std::min(shortest_word, word.size());
    }
    return vesk::keystore::kHeaderSize + vesk::seed::kWordCount * (shortest_word + 1) - 1 +
           kBriefestBundleFrame + vesk::keystore::kTagSize;
  }();
  return size;
}

std::string keystore_damage_text(const fs::path& data_dir, const ReadError& error) {
  // A passing or permission error is no proof of damage, so its text does not send the owner to
  // the recovery phrase. A missing file would land here too; keystore_damage sorts it out
  // beforehand.
  if (!error.refused()) {
    return "keystore file is unreadable: " + keystore_path(data_dir).string() + " " + error.why;
  }
  return damaged_text(data_dir, error.why);
}

// Goes from the plainest flaw to the subtlest, so the owner hears "is empty" rather than a
// complaint about the header. Finding nothing does not prove that the keystore opens: one altered
// after sealing can pass, and keystore_altered_text is for that case.
std::optional<std::string> keystore_flaw(const fs::path& data_dir, vesk::ByteView bytes) {
  if (bytes.empty()) return damaged_text(data_dir, "is empty");
  if (bytes.size() < shortest_keystore()) {
    return damaged_text(data_dir,
                        "is " + std::to_string(bytes.size()) + " bytes, too short for a keystore");
  }
  if (!vesk::keystore::from_file_bytes(bytes)) {
    return damaged_text(data_dir, "does not begin with a known keystore header");
  }
  return std::nullopt;
}

// Only builds the text; the caller must already know that the passphrase fits, or a mistyped one
// would be reported as damage.
std::string keystore_altered_text(const fs::path& data_dir) {
  return damaged_text(data_dir,
                      "does not open under the passphrase that fits it: it was cut short or altered after it "
                      "was sealed");
}

std::optional<std::string> keystore_damage(const fs::path& data_dir) {
  auto bytes = read_keystore(data_dir);
  if (!bytes) {
    // No keystore at all is not a damaged one.
    if (bytes.error().missing()) return std::nullopt;
    return keystore_damage_text(data_dir, bytes.error());
  }
  return keystore_flaw(data_dir, *bytes);
}

// Gives nothing alike for a file that is missing, unreadable or not a valid phrase;
// legacy_phrase_flaw tells these apart.
std::optional<vesk::SecureString> read_legacy_phrase(const fs::path& data_dir) {
  auto bytes = read_secret_file(data_dir / kLegacyPhraseFile, kKeyFileLimit);
  if (!bytes) {
    throw_on_shortage(bytes.error(), kLegacyPhraseFile);
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(text);
  if (!vesk::seed::parse_phrase(trimmed)) return std::nullopt;
  // `trimmed` points into `bytes`, which is wiped when this function returns, so the phrase is
  // copied out into memory of its own.
  return vesk::SecureString(trimmed.data(), trimmed.size());
}

// Nothing means either that there is no file or that its phrase parses; a caller that must know
// which asks legacy_phrase_exists.
std::optional<std::string> legacy_phrase_flaw(const fs::path& data_dir) {
  auto bytes = read_secret_file(data_dir / kLegacyPhraseFile, kKeyFileLimit);
  if (!bytes) {
    throw_on_shortage(bytes.error(), kLegacyPhraseFile);
    if (bytes.error().missing()) return std::nullopt;
    return bytes.error().why;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::is_valid_utf8(text)) return "is not UTF-8 text";
  const std::string_view trimmed = text::trim_white_space(text);
  // Tested after trimming, so a file holding just a line break is called empty instead of being
  // said to hold 0 words.
  if (trimmed.empty()) return "is empty";
  if (vesk::seed::parse_phrase(trimmed)) return std::nullopt;
  return phrase_text_flaw(trimmed);
}

std::optional<std::string> legacy_phrase_refusal(const fs::path& data_dir) {
  auto flaw = legacy_phrase_flaw(data_dir);
  if (!flaw) return std::nullopt;
  return std::string(kLegacyPhraseUnread) + (data_dir / kLegacyPhraseFile).string() + " " + *flaw +
         std::string(kLegacyPhraseForm);
}

std::string legacy_phrase_beside_text(const fs::path& data_dir) {
  return "seed.phrase lies in plain text beside the keystore: " + (data_dir / kLegacyPhraseFile).string() +
         " — the unlock removes it when it holds the keystore's recovery phrase; keep the words offline, not in "
         "the data folder";
}

// Compares in two steps: first the trimmed text as a whole, then word by word, forgiving layout
// and capitals. A missing file gives a default PhraseBeside.
PhraseBeside legacy_phrase_against(const fs::path& data_dir, std::string_view sealed) {
  auto bytes = read_secret_file(data_dir / kLegacyPhraseFile, kKeyFileLimit);
  if (!bytes) {
    throw_on_shortage(bytes.error(), kLegacyPhraseFile);
    if (bytes.error().missing()) return {};
    return {PhraseBeside::Kind::unread, std::move(bytes.error())};
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::is_valid_utf8(text)) return {PhraseBeside::Kind::other, {}};
  if (text::trim_white_space(text) == sealed) {
    return {PhraseBeside::Kind::sealed_text, {}};
  }
  // The mark is not white space, so left in place it would count as part of the first word and
  // make it differ.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  Words file_words(text);
  Words sealed_words(sealed);
  for (;;) {
    const std::string_view mine = file_words.next();
    const std::string_view theirs = sealed_words.next();
    if (mine.empty() && theirs.empty()) return {PhraseBeside::Kind::sealed_words, {}};
    // Also ends the loop when one side runs out first: an empty word differs in size from any real
    // one, so 23 words against 24 give `other` in the 24th round.
    if (!same_in_lower_case(mine, theirs)) return {PhraseBeside::Kind::other, {}};
  }
}

std::string legacy_phrase_kept_text(const fs::path& data_dir, const PhraseBeside& beside) {
  std::string what;
  // Kinds without a case of their own get the text of the default branch, so this must not be
  // called for `sealed_text`, whose file does hold the phrase.
  switch (beside.kind) {
    case PhraseBeside::Kind::sealed_words:
      what = " holds the keystore's recovery phrase, laid out otherwise,";
      break;
    case PhraseBeside::Kind::unread:
      // A system error is put in brackets, while a refusal reads on as a sentence: "could not be
      // read: it is a FIFO, not a regular file,".
      what = beside.read.kind == ReadError::Kind::failed
                 ? " could not be read (" + beside.read.code.message() + ")"
                 : " could not be read: it " + beside.read.why + ",";
      break;
    default:
      what = " does not hold the keystore's recovery phrase";
      break;
  }
  return (data_dir / kLegacyPhraseFile).string() + what + std::string(kLegacyPhraseKept);
}

void make_legacy_phrase_private(const fs::path& data_dir) {
  const fs::path path = data_dir / kLegacyPhraseFile;
  struct stat st {};
  // lstat does not follow a link, so a link at this name is left alone, as is anything else that
  // is not a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The mask takes in the set-id and sticky bits, so 01600 is also brought back to 0600. A failed
  // chmod is ignored.
  if ((st.st_mode & 07777) != 0600) (void)::chmod(path.c_str(), 0600);
}

std::optional<vesk::SecretKey> oracle_key_from_bytes(vesk::ByteView bytes) {
  if (bytes.size() < 24 || bytes.size() > vesk::SecretKey::kSize) return std::nullopt;
  vesk::SecretArray<vesk::SecretKey::kSize> padded;
  // Aligns a short key to the right: with a kSize of 32, a 30-byte input fills positions 2 to 31
  // and the first two keep the array's initial value. The size check above keeps the start from
  // falling before the array.
  std::copy(bytes.begin(), bytes.end(), padded.bytes.end() - static_cast<long>(bytes.size()));
  return vesk::SecretKey::parse(padded.view());
}

// Nothing stands for a missing file, an unreadable one and bytes that are no key alike; only a
// shortage is thrown.
std::optional<vesk::SecretKey> read_legacy_oracle(const fs::path& data_dir) {
  auto bytes = read_secret_file(data_dir / kLegacyOracleFile, kKeyFileLimit);
  if (!bytes) {
    throw_on_shortage(bytes.error(), kLegacyOracleFile);
    return std::nullopt;
  }
  return oracle_key_from_bytes(*bytes);
}

// The two flags act independently, and a failure on the phrase does not stop the oracle file's
// removal. Call it only once the keys are held elsewhere, as nothing here checks that.
void remove_plaintext_keys(const fs::path& data_dir, PlaintextKeys which) {
  if (which.phrase) remove_one(data_dir, kLegacyPhraseFile);
  if (which.oracle) remove_one(data_dir, kLegacyOracleFile);
}

}  // namespace dozez::store
