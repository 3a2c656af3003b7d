// The per-Vesk backup archive, opened back with libzip: entries and their order, dates and
// compression, the registry row and README bytes, names, ids that must not reach a path, and a
// memory log caught in the middle of an append.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <functional>

#include "backup/export.hpp"
#include "store/files.hpp"
#include "store/memory_file.hpp"
#include "store/registry.hpp"
#include "support/not_a_file.hpp"
#include "support/temp_dir.hpp"

namespace dozez::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using dozez::testing::TempDir;
using dozez::testing::write_text;

// One archive entry as open_archive reads it back. The time is kept broken down, and tm_year
// counts from 1900, so 1980 reads as 80.
struct Entry {
  std::string name;
  std::string bytes;
  std::tm modified{};
  zip_uint16_t method = 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;  // external attributes: for Unix, the st_mode in the high half
};

// Every entry of the archive in its stored order.
std::vector<Entry> open_archive(const std::string& bytes) {
  std::vector<Entry> out;
  // The error object is set up once and serves both the source and the open; each way out of the
  // function ends it with zip_error_fini.
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: the archive reads straight from `bytes`, which must
  // therefore stay alive and unchanged until zip_close below.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS makes the open fail when the central directory and the local headers disagree,
  // so a damaged archive is caught here and not entry by entry.
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (za == nullptr) {
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded and the caller gets an empty list.
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
    // A successful open hands the source over to the archive, and zip_close releases it. Only
    // after a failed open does it still belong to this function.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return out;
  }
  zip_error_fini(&error);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e;
    e.name = st.name;
    e.method = st.comp_method;
    // The high half of the attributes means an st_mode only when the system that made the entry is
    // Unix, so both values are read together.
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &e.opsys, &e.attributes);
    // libzip reads the DOS date as local time; read it back the same way.
    localtime_r(&st.mtime, &e.modified);
    // st.size is the size before compression. The buffer is made that long first, and the read
    // must then fill it exactly.
    e.bytes.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(f, e.bytes.data(), e.bytes.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The pointer leads into `entries`, so the vector must outlive it and must not grow meanwhile. It
// is null when no entry has the name; with equal names the first one wins.
const Entry* find(const std::vector<Entry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A memory log record: the length (u32 little-endian), then the bytes.
std::string record(std::string_view bytes) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // Lowest byte first: for "entry one", nine bytes long, this writes 09 00 00 00. record("ab")
  // thus takes 4 + 2 = 6 bytes, a size the length tests below count on.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out.append(bytes);
}

// Each test gets its own temporary root. The data directory is a folder below it, which leaves
// room inside the root for things that lie outside the data directory.
class VeskExport : public ::testing::Test {
 protected:
  fs::path data() const { return root_ / "data"; }
  fs::path home(const std::string& id) const { return data() / "vesks" / id; }

  // The parent folders are made first, so one call can create the data directory, the Vesk's
  // folder and a subfolder such as voices.
  void file(const std::string& id, const std::string& relative, std::string_view text) {
    fs::create_directories((home(id) / relative).parent_path());
    write_text(home(id) / relative, text);
  }

  TempDir root_;
};

TEST_F(VeskExport, HoldsTheFolderInListingOrderTheRegistryRowAndTheReadme) {
  const std::string id = "ab12cd34";
  const std::string mint(64, 'e');
  file(id, "state.json", R"({"name": "Ada Lovelace", "mint_txid": ")" + mint + R"("})");
  file(id, "settings.json", "{}");
  file(id, "memory.vmem", "VMEM1" + record("entry one"));
  file(id, "voices/manifest.json", "[]");
  file(id, "voices/v1.wav", std::string(3000, '\x7f'));
  fs::create_directories(home(id) / "empty-folder");
  // Two rows, of which only the one with the exported id may appear in the archive. Its index 3
  // differs from its position in the list, so a row rebuilt from the position would show.
  ASSERT_TRUE(store::save_registry(data(), {{"other", 0, false}, {id, 3, false}}));

  auto archive = export_vesk(data(), id);
  ASSERT_TRUE(archive) << archive.error();
  const auto entries = open_archive(archive->bytes);

  std::vector<std::string> expected;
  // The order of a directory listing is up to the file system, so the expected names are read from
  // the folder itself. The lambda calls itself for subfolders, which is why it is a std::function
  // taken by reference. The empty folder adds no name.
  std::function<void(const fs::path&, const std::string&)> list = [&](const fs::path& folder,
                                                                      const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = prefix + "/" + e.path().filename().string();
      if (e.is_directory()) {
        list(e.path(), name);
      } else {
        expected.push_back(name);
      }
    }
  };
  list(home(id), "vesks/" + id);
  expected.push_back("REGISTRY-ENTRY.json");
  expected.push_back("README.txt");
  EXPECT_THAT(names(entries), ElementsAreArray(expected));
  // Checks the walk itself: it must have gone down into the subfolder, or the comparison above
  // would expect too little.
  EXPECT_THAT(expected, ::testing::Contains("vesks/ab12cd34/voices/v1.wav"));

  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    // Midnight on 1 January 1980 is the earliest moment a DOS date can hold. Every entry must
    // carry it, whatever the time of the file on disk.
    EXPECT_EQ(e.modified.tm_year, 80);
    EXPECT_EQ(e.modified.tm_mon, 0);
    EXPECT_EQ(e.modified.tm_mday, 1);
    EXPECT_EQ(e.modified.tm_hour, 0);
    EXPECT_EQ(e.modified.tm_min, 0);
    EXPECT_EQ(e.modified.tm_sec, 0);
    // unzip restores these bits past the umask: a restored Vesk's files are the owner's alone.
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
    // The shift leaves the st_mode: the regular file type together with read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(e.attributes >> 16, S_IFREG | 0600u);
  }
  EXPECT_EQ(find(entries, "vesks/ab12cd34/voices/v1.wav")->bytes, std::string(3000, '\x7f'));
  EXPECT_EQ(find(entries, "REGISTRY-ENTRY.json")->bytes,
            "{\n  \"id\": \"ab12cd34\",\n  \"index\": 3,\n  \"legacy_oracle\": false\n}");

  // The time of export is known only from the file name, so it is cut out between the prefix and
  // the four characters of ".zip". The prefix has 35 characters; a ten-digit time makes a name of
  // 49, and 49 - 4 - 35 = 10.
  const std::string unix = archive->file_name.substr(std::string("vesks-backup-ada lovelace-ab12cd34-").size(),
                                                     archive->file_name.size() - 4 -
                                                         std::string("vesks-backup-ada lovelace-ab12cd34-").size());
  // The cut above only assumed the prefix and the ending; putting the name together again proves
  // both.
  EXPECT_EQ(archive->file_name, "vesks-backup-ada lovelace-ab12cd34-" + unix + ".zip");
  const auto now = std::time(nullptr);
  EXPECT_NEAR(std::stod(unix), static_cast<double>(now), 5.0);
  // The README is compared whole, with the time taken from the file name, so both must come from
  // one reading of the clock.
  EXPECT_EQ(find(entries, "README.txt")->bytes,
            "VESKS BACKUP \u2014 Ada Lovelace (ab12cd34)\n"
            "genesis tx : " + mint + "\n"
            "exported   : " + unix + " (unix)\n"
            "\n"
            "This is Ada Lovelace's life: the encrypted memory chain, state, settings, and voices.\n"
            "Every sensitive file is encrypted under keys derived from your bloodline seed \u2014\n"
            "without the seed words this archive is noise. Guard the seed; copy this freely.\n"
            "\n"
            "RESTORE\n"
            "1. Install Vesks and recover your bloodline seed.\n"
            "2. Close the daemon.\n"
            "3. Unzip this archive into the Vesks data directory (it recreates vesks\\ab12cd34\\).\n"
            "4. Merge REGISTRY-ENTRY.json into data\\vesks.json \u2014 the daemon cannot guess a\n"
            "soul's derivation index from files alone.\n"
            "5. Start the daemon and unlock. Ada Lovelace wakes where it left off.\n"
            "\n"
            "Before step 3, if the data directory already holds Ada Lovelace's folder, move that\n"
            "folder out of the data directory: unzip would ask about every file in it, and\n"
            "writing over it would mix two moments of Ada Lovelace. vesks.json is a JSON array of\n"
            "such rows; a row already there stays. After step 4, delete the unzipped\n"
            "REGISTRY-ENTRY.json and README.txt: the daemon reads neither, and the next\n"
            "archive's unzip would ask about them.\n"
            "Step 5 needs a vault sealing the same seed words. Without one (a new machine, a\n"
            "lost keystore or passphrase), first write the 24 words to seed.phrase in an\n"
            "empty data directory, then do steps 3 and 4, start the daemon and create the\n"
            "vault with a new passphrase (POST /v1/vault/create) instead of unlocking. On the\n"
            "simulated chain the chain is the file sim-ledger.json of the data directory,\n"
            "which this archive does not hold: copy it into the new one beside seed.phrase.\n"
            "\n"
            "Ada Lovelace wakes where this archive left it: its keys, and its memory up to the\n"
            "export, not what it lived after. When the vault unlocks it finds its identity\n"
            "again on the chain, minted before or after this archive, with the State NFT\n"
            "where it sits now, its badges and its balance; it says so once and never mints\n"
            "a second one. It finds it on an\n"
            "Electrum server; on a node that keeps every block since Ada Lovelace was made (a\n"
            "node pruned below them finds the coins, not the identity, so Ada Lovelace mints\n"
            "none: run the node without -prune, restarted once with -reindex); on the\n"
            "simulated chain only with the sim-ledger.json Ada Lovelace lived on. The daemon's\n"
            "README gives the exact steps under \"Restoring from the recovery phrase\".\n"
            "\n"
            "VERIFY\n"
            "Ada Lovelace's memory anchors live on Bitcoin Cash; a restored chain can be checked\n"
            "against them. Genesis: " + mint + "\n");
}

TEST_F(VeskExport, NamesAndMintFallBackToTheirDefaults) {
  struct Case {
    std::string state;  // empty: no state.json
    std::string name_in_file, name_in_readme, mint;
  };
  // A missing or unreadable state, and a field that is not a string, give the defaults. An empty
  // name is a string and stays empty, so that file name starts with "vesks-backup--v1-". Lower
  // case applies to the file name alone and reaches beyond ASCII.
  const Case cases[] = {
      {"", "vesk", "vesk", "(not yet minted)"},
      {"not json", "vesk", "vesk", "(not yet minted)"},
      {R"({"name": 7, "mint_txid": null})", "vesk", "vesk", "(not yet minted)"},
      {R"({"name": ""})", "", "", "(not yet minted)"},
      {R"({"name": "ÆTHER Σ", "mint_txid": "abc"})", "æther σ", "ÆTHER Σ", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // A new root for each case, so that the state.json of one case cannot be found by the next.
    TempDir root;
    const fs::path dir = root / "data/vesks/v1";
    fs::create_directories(dir);
    if (!c.state.empty()) write_text(dir / "state.json", c.state);
    auto archive = export_vesk(root / "data", "v1");
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_THAT(archive->file_name, StartsWith("vesks-backup-" + c.name_in_file + "-v1-"));
    const auto entries = open_archive(archive->bytes);
    // No registry row: the folder's files and the README only.
    std::vector<std::string> expected;
    if (!c.state.empty()) expected.push_back("vesks/v1/state.json");
    expected.push_back("README.txt");
    EXPECT_EQ(names(entries), expected);
    const std::string readme = find(entries, "README.txt")->bytes;
    EXPECT_THAT(readme, StartsWith("VESKS BACKUP \u2014 " + c.name_in_readme + " (v1)\ngenesis tx : " + c.mint + "\n"));
    EXPECT_TRUE(readme.ends_with("Genesis: " + c.mint + "\n"));
  }
}

// Most of the refused ids are given something real to hit: a nested folder, a folder beside vesks,
// links to folders inside and outside. A refusal then comes from the check of the id and not from
// an empty disk.
TEST_F(VeskExport, IdsThatAreNoPlainFolderInsideVesksAreNoSoul) {
  file("real", "state.json", "{}");
  fs::create_directories(home("a/b"));
  fs::create_directories(data() / "x");
  write_text(data() / "keystore.vk", "sealed");
  fs::create_directory_symlink(home("real"), home("link"));
  fs::create_directory_symlink(root_.path(), home("outside"));
  // The explicit length 6 keeps the zero byte inside the id. Passed on as a C string it would end
  // at "real", which exists, and the wrong id would be exported.
  const std::vector<std::string> ids = {"..",   "../x",    "a/b",     "",      std::string("real\0x", 6),
                                       ".",    "link",    "outside", "missing", "real/", "a\\b"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto archive = export_vesk(data(), id);
    EXPECT_EQ(archive, std::unexpected(std::string("no such soul on this machine")));
  }
  // The plain id beside them still exports, so the refusals above are not caused by the setup.
  EXPECT_TRUE(export_vesk(data(), "real"));
}

TEST_F(VeskExport, AMemoryLogEndsAtItsLastCompleteRecord) {
  // 5 bytes of header, 4 + 5 for the first record and 4 + 6 for the second: 24 bytes in all.
  const std::string whole = "VMEM1" + record("first") + record("second");
  struct Case {
    std::string file;
    std::string archived;
  };
  // Seven bytes of the third record are its length, 5, and the text "thi", so the archive must
  // stop at byte 24. Two bytes of a four-byte length stop it at the same place.
  const Case cases[] = {
      {whole, whole},
      {whole + record("third").substr(0, 7), whole},  // the record is half written
      {whole + std::string("\x09\x00", 2), whole},                     // so is its length
      {"VMEM1", "VMEM1"},
      {"", ""},
      {"not a memory log", "not a memory log"},  // not ours to judge: taken whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.size());
    file("v", "memory.vmem", c.file);
    // The same bytes one folder deeper must arrive uncut, torn end included: the trimming goes by
    // the place of the file, not by its name alone.
    file("v", "sub/memory.vmem", c.file);
    auto archive = export_vesk(data(), "v");
    ASSERT_TRUE(archive) << archive.error();
    const auto entries = open_archive(archive->bytes);
    EXPECT_EQ(find(entries, "vesks/v/memory.vmem")->bytes, c.archived);
    EXPECT_EQ(find(entries, "vesks/v/sub/memory.vmem")->bytes, c.file) << "only the Vesk's own log";
  }
  // The last case left "not a memory log" on disk, which is 16 bytes long.
  EXPECT_EQ(fs::file_size(home("v") / "memory.vmem"), 16u) << "the export changes nothing";
}

TEST_F(VeskExport, LinksPipesAndWritersTemporariesAreLeftOut) {
  file("v", "state.json", "{}");
  write_text(data() / "keystore.vk", "sealed");
  fs::create_symlink(data() / "keystore.vk", home("v") / "keystore-link");
  fs::create_directory_symlink(data(), home("v") / "data-link");
  // Opening a pipe for reading blocks until a writer comes, and none does here, so an export that
  // opened it would hang.
  ASSERT_EQ(::mkfifo((home("v") / "pipe").c_str(), 0600), 0);
  // The name comes from the store's own function, so the test follows the writers if their naming
  // changes.
  write_text(store::atomic_temp_path(home("v") / "state.json", 4242, 0), "half a write");
  auto archive = export_vesk(data(), "v");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_THAT(names(open_archive(archive->bytes)), ElementsAre("vesks/v/state.json", "README.txt"));
}

// An archive is copied freely: the recovery phrase and the oracle key in plain text stay home,
// under their own names, an editor's copies of them and another name of the same file.
TEST_F(VeskExport, LeavesOutThePlaintextKeyFilesAndTheirCopies) {
  file("v", "state.json", "{}");
  write_text(data() / "seed.phrase", "abandon abandon art");
  // The copies vary the name in each direction: something after it, something around it, upper
  // case, and a place in a subfolder.
  for (const char* key : {"seed.phrase", "oracle.devkey", "seed.phrase~", ".seed.phrase.swp", "#seed.phrase#",
                          "voices/oracle.devkey.bak", "SEED.PHRASE.txt"}) {
    file("v", key, "abandon abandon art");
  }
  // A hard link has a harmless name and is a regular file, so neither the name nor the file type
  // gives it away; only the identity of the file does. The first link leads to a phrase outside
  // the Vesk's folder, the second to a key inside it.
  fs::create_hard_link(data() / "seed.phrase", home("v") / "notes.txt");
  fs::create_hard_link(home("v") / "oracle.devkey", home("v") / "voices/v1.wav");
  auto archive = export_vesk(data(), "v");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_THAT(names(open_archive(archive->bytes)), ElementsAre("vesks/v/state.json", "README.txt"));
}

// The export reads state.json for the Vesk's name: a FIFO in its place is left out unwaited, as
// it is from the archive.
TEST_F(VeskExport, AFifoForTheStateIsNeitherWaitedOnNorTaken) {
  file("v", "memory.vmem", "VMEM1");
  ASSERT_EQ(::mkfifo((home("v") / "state.json").c_str(), 0600), 0);
  // The watch is set up before the export, since the export is what might block on the pipe.
  dozez::testing::FifoWatch watch(home("v") / "state.json");
  auto archive = export_vesk(data(), "v");
  EXPECT_FALSE(watch.waited()) << "the export waited on the FIFO";
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_THAT(names(open_archive(archive->bytes)), ElementsAre("vesks/v/memory.vmem", "README.txt"));
}

TEST_F(VeskExport, NamesThatAreNotUtf8GetTheReplacementCharacter) {
  // The byte 0xff occurs nowhere in valid UTF-8. It must come out as one U+FFFD, with the readable
  // part of the name kept.
  file("v", std::string("bad\xff", 4), "x");
  auto archive = export_vesk(data(), "v");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_THAT(names(open_archive(archive->bytes)), ElementsAre("vesks/v/bad\uFFFD", "README.txt"));
}

TEST(CompleteRecords, CountsWholeRecordsByTheirLengthPrefixes) {
  EXPECT_EQ(store::complete_records_length("VMEM1"), 5u);
  // 5 for the header, 4 for a record without content and 6 for "ab" make 15: an empty record is
  // complete and counts.
  EXPECT_EQ(store::complete_records_length("VMEM1" + record("") + record("ab")), 15u);
  // This length claims 4294967295 bytes that are not there, so the count stays at 5 + 6 = 11.
  // Added up in 32 bits, such a length would wrap around and could seem to fit.
  EXPECT_EQ(store::complete_records_length("VMEM1" + record("ab") + std::string("\xff\xff\xff\xff", 4)), 11u);
  EXPECT_EQ(store::complete_records_length("VMEM1" + record("ab") + "\x01"), 11u);
  // A different first letter still gives the full 11, so this count is no test of whether a file
  // is a memory log.
  EXPECT_EQ(store::complete_records_length("XMEM1" + record("ab")), 11u);
}

}  // namespace
}  // namespace dozez::backup
