// POST /v1/vault/create and /v1/vault/unlock over a real server: the passphrase rule in code
// points, the refusals and their texts, what the vault state becomes, the boot behind them, and
// the API answering while a key is being stretched.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "api/vault_routes.hpp"
#include "api_fixture.hpp"
#include "process_lanes.hpp"
#include "vault_routes_fixture.hpp"
#include "settings/daemon_json.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "store/keystore_files.hpp"
#include "store/registry.hpp"
#include "store/vesk_state.hpp"
#include "store/vesk_settings.hpp"
#include "vault/boot.hpp"
#include "vault/create_unlock.hpp"
#include "vault/keystore_writer.hpp"
#include "vault/mint.hpp"
#include "support/busy_machine.hpp"
#include "support/descriptor_limit.hpp"
#include "support/event_stream.hpp"
#include "support/loopback.hpp"
#include "support/not_a_file.hpp"
#include "support/scoped_env.hpp"
#include "support/unreadable_file.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using testing::id_at;
using testing::kPhrase;
using testing::row_at;
using testing::write_text;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kWrongPassphrase = "wrong passphrase, or the keystore was tampered with";
// A keystore no passphrase opens points the way back from the recovery phrase.
const std::string kRestore =
    "to restore, move it out of the data folder, write the 24 words of your recovery phrase to seed.phrase "
    "there and create the vault again";
const std::string kWayBack = " — " + kRestore;
const std::string kWrongPassphraseAnswer =
    std::string(kWrongPassphrase) + " — if no passphrase you know opens it, it may be damaged: " + kRestore;

TEST_F(VaultRoutes, PassphraseLengthCountsCharactersNotBytes) {
  struct Case {
    std::string passphrase;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"1234567", 400},
           {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 400},  // 7 × é: 14 bytes
           {"       ", 400},  // used as sent: spaces count, nothing is trimmed, still 7
       }) {
    const Reply r = create(c.passphrase);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, vault::kPassphraseTooShort);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(store::keystore_exists(data()));
  EXPECT_EQ(vault_state(), "setup");

  // Eight emoji, four bytes each.
  const std::string emoji = "\xf0\x9f\x98\x80";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += emoji;
  const Reply ok = create(eight);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body).at("seed").size(), 24u);
  EXPECT_TRUE(store::keystore_exists(data()));
  EXPECT_EQ(vault_state(), "unlocked");
}

TEST_F(VaultRoutes, ASecondCreateIsRefusedButAShortPassphraseIsNamedFirst) {
  ASSERT_EQ(create("first passphrase").status, 200);
  const auto sealed = testing::read_text(store::keystore_path(data()));

  const Reply again = create("second passphrase");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "a keystore already exists — unlock it instead");
  const Reply short_one = create("short");
  EXPECT_EQ(short_one.status, 400);
  EXPECT_EQ(short_one.body, vault::kPassphraseTooShort);
  EXPECT_EQ(testing::read_text(store::keystore_path(data())), sealed);
}

TEST_F(VaultRoutes, CreateCarriesTheLegacyPhraseOverAndOpensItsVesks) {
  save_rows({row_at(kPhrase, 0)});
  fs::create_directories(vesk_folder(id_at(kPhrase, 0)));
  write_text(data() / "seed.phrase", "  " + kPhrase + "\n");
  EXPECT_EQ(nlohmann::json::parse(get("/v1/vault").body)["migrating"], true);

  // The owner's own words: nothing to show them.
  const Reply created = create("long enough passphrase");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(created.body, "");
  EXPECT_FALSE(fs::exists(data() / "seed.phrase"));
  EXPECT_TRUE(loaded(id_at(kPhrase, 0)));
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"unlocked","migrating":false})");
}

// Whether `text` shows any two neighbouring words of `words`, as a phrase or as a JSON list.
bool shows_words(const std::string& text, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    for (const std::string& pair :
         {words[i] + " " + words[i + 1], "\"" + words[i] + "\",\"" + words[i + 1] + "\""}) {
      if (text.find(pair) != std::string::npos) return true;
    }
  }
  return false;
}

// A create that drew a new phrase used to answer a bare 200: its words were sealed and shown
// nowhere, ever, and the first Vesk minted under them (a sibling, its ceremony done at once) did
// not show them either, so a lost keystore or passphrase lost every Vesk and coin under them.
TEST_F(VaultRoutes, ACreateThatDrawsAPhraseShowsItsWordsOnceBeforeAnyVeskLivesUnderThem) {
  testing::BrowserStream stream(port_);
  ASSERT_TRUE(stream.open());
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Reply created = create("long enough passphrase");
  const Reply minted = post_json("/v1/prebirth/mint", passphrase_body("unused here"));
  const Reply again = create("long enough passphrase");
  const std::string console =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  std::string events;
  for (const std::string& e : testing::settled(stream, state_->events())) events += e + "\n";

  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(created.header("content-type"), "application/json");
  const auto answer = nlohmann::json::parse(created.body);
  ASSERT_EQ(answer.size(), 1u) << created.body;
  const auto words = answer.at("seed").get<std::vector<std::string>>();
  ASSERT_EQ(words.size(), 24u);
  std::string phrase;
  for (const std::string& w : words) phrase += (phrase.empty() ? "" : " ") + w;

  // The words shown are the ones sealed: the keystore opens to them, in this order.
  auto sealed = run(vault::unlock_vault(data(), vesk::SecureString("long enough passphrase")));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->phrase.view(), phrase);
  // The first Vesk lives under them, at account 0.
  EXPECT_EQ(nlohmann::json::parse(minted.body),
            (nlohmann::json{{"id", id_at(phrase, 0)}, {"index", 0}, {"sibling", true}}));
  EXPECT_TRUE(loaded(id_at(phrase, 0)));

  // Shown that once: no later answer, no console line and no event carries them.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, vault::kKeystoreExists);
  EXPECT_FALSE(shows_words(minted.body + again.body + get("/v1/vault").body, words));
  EXPECT_FALSE(shows_words(console, words)) << console;
  EXPECT_FALSE(shows_words(events, words)) << events;
}

// A seed.phrase that was a link to nothing or a link loop (the owner's words on a stick not
// mounted) used to be passed over by the first mint, which drew a new phrase and minted under it
// saying nothing, while GET /v1/vault said "migrating": false. The create refused it already.
TEST_F(VaultRoutes, ASeedPhraseLinkThatDoesNotLeadToTheWordsStopsTheFirstMintWithWhy) {
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  const fs::path file = data() / "seed.phrase";
  const fs::path stick = root_.path() / "stick" / "seed.phrase";
  const fs::path other_end = root_.path() / "seed.phrase.loop";
  struct Case {
    std::string what;
    std::function<void()> put;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link to nothing", [&] { fs::create_symlink(stick, file); }, "cannot be read (No such file or directory)"},
      {"a link to itself", [&] { fs::create_symlink("seed.phrase", file); },
       "cannot be read (Too many levels of symbolic links)"},
      {"a loop of two links",
       [&] {
         fs::create_symlink(other_end, file);
         fs::create_symlink(file, other_end);
       },
       "cannot be read (Too many levels of symbolic links)"},
  };
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data())) out.push_back(e.path().filename());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.put();
    const std::string sentence = "seed.phrase does not read as a recovery phrase: " + file.string() + " " + c.why +
                                 " — write the 24 words there on one line, in order, in lower case, one space "
                                 "between each two, and create the vault again";
    EXPECT_EQ(nlohmann::json::parse(get("/v1/vault").body),
              (nlohmann::json{{"state", "setup"}, {"migrating", true}, {"error", sentence}}));
    const Reply minted = post_json("/v1/prebirth/mint", passphrase_body("long enough passphrase"));
    EXPECT_EQ(minted.status, 200);
    EXPECT_EQ(nlohmann::json::parse(minted.body), (nlohmann::json{{"error", sentence}}));
    const Reply created = create("long enough passphrase");
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, sentence);

    // Nothing written: no keystore, no registry, no Vesk; the link as it was.
    EXPECT_EQ(names(), std::vector<std::string>{"seed.phrase"});
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(vault_state(), "setup");
    EXPECT_TRUE(state_->prebirth()->status().has_mind);
    fs::remove(file);
    fs::remove(other_end);
  }

  // The stick mounted, the link leads to the words: the mint points to the create, which seals
  // them (nothing to show: they are the owner's), and the first Vesk is theirs.
  fs::create_symlink(stick, file);
  fs::create_directories(stick.parent_path());
  write_text(stick, kPhrase + "\n");
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"setup","migrating":true})");
  EXPECT_EQ(nlohmann::json::parse(post_json("/v1/prebirth/mint", passphrase_body("long enough passphrase")).body),
            (nlohmann::json{{"error", vault::kLegacyPhrasePresent}}));
  const Reply created = create("long enough passphrase");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, "");
  EXPECT_EQ(nlohmann::json::parse(post_json("/v1/prebirth/mint", passphrase_body("")).body),
            (nlohmann::json{{"id", id_at(kPhrase, 0)}, {"index", 0}, {"sibling", true}}));
  EXPECT_TRUE(loaded(id_at(kPhrase, 0)));
}

// Creating used to boot registered Vesks under a brand-new phrase when their phrase was gone,
// which opened none of them and set their memories aside as damaged.
TEST_F(VaultRoutes, CreateRefusesToOrphanRegisteredVesks) {
  save_rows({row_at(kPhrase, 0)});
  fs::create_directories(vesk_folder(id_at(kPhrase, 0)));
  const Reply r = create("long enough passphrase");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, vault::kOrphanedVesks);
  EXPECT_FALSE(store::keystore_exists(data()));
  EXPECT_EQ(vault_state(), "setup");

  // A row without its folder cannot be opened by a new phrase either.
  fs::remove_all(vesk_folder(id_at(kPhrase, 0)));
  EXPECT_EQ(create("long enough passphrase").body, vault::kOrphanedVesks);
  EXPECT_FALSE(store::keystore_exists(data()));

  // With nothing registered a new bloodline starts.
  save_rows({});
  EXPECT_EQ(create("long enough passphrase").status, 200);
}

TEST_F(VaultRoutes, CreateRefusesWhileTheRegistryCannotBeRead) {
  write_text(data() / "vesks.json", "[{\"id\":");
  const Reply r = create("long enough passphrase");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, StartsWith(std::string(vault::kRegistryUnreadable)));
  EXPECT_FALSE(store::keystore_exists(data()));
}

TEST_F(VaultRoutes, UnlockRefusesAWrongPassphraseThenOpensWithTheRightOne) {
  save_rows({row_at(kPhrase, 0), row_at(kPhrase, 1)});
  seal(kPhrase, "the right passphrase");
  EXPECT_EQ(vault_state(), "locked");

  const Reply wrong = unlock("not the passphrase");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, kWrongPassphraseAnswer);
  EXPECT_EQ(vault_state(), "locked");
  EXPECT_EQ(get("/v1/system/status").status, 200);

  const Reply right = unlock("the right passphrase");
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, "");
  EXPECT_EQ(vault_state(), "unlocked");
  EXPECT_TRUE(loaded(id_at(kPhrase, 0)));
  EXPECT_TRUE(loaded(id_at(kPhrase, 1)));
  const auto status = nlohmann::json::parse(get("/v1/system/status").body);
  EXPECT_EQ(status["vesk_id"], id_at(kPhrase, 0));

  // Once a Vesk is loaded the keystore is not read again: any passphrase answers 200.
  const auto first = state_->find_world(id_at(kPhrase, 0));
  EXPECT_EQ(unlock("whatever it is").status, 200);
  EXPECT_EQ(state_->find_world(id_at(kPhrase, 0)), first);
}

TEST_F(VaultRoutes, UnlockRefusesMissingAndDamagedKeystores) {
  EXPECT_EQ(unlock("any passphrase").body, "no keystore to unlock");

  write_text(store::keystore_path(data()), "0123456789");
  ::testing::internal::CaptureStderr();
  Reply r = unlock("any passphrase");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(r.body, StartsWith("keystore file is damaged: " + store::keystore_path(data()).string() +
                                 " is 10 bytes, too short for a keystore"));

  // A keystore cut short inside its sealed part, yet long enough to hold the words, may be a whole
  // one under another passphrase: only the passphrase can tell, and the right one does.
  fs::remove(store::keystore_path(data()));
  seal(kPhrase, "the right passphrase");
  const std::string whole = testing::read_text(store::keystore_path(data()));
  write_text(store::keystore_path(data()), whole.substr(0, whole.size() - 7));
  ::testing::internal::CaptureStderr();
  r = unlock("the right passphrase");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "keystore file is damaged: " + store::keystore_path(data()).string() +
                        " does not open under the passphrase that fits it: it was cut short or altered after it "
                        "was sealed" + kWayBack);
  EXPECT_EQ(vault_state(), "locked");
}

// A keystore cut after its first 155 bytes used to be taken for a wrong passphrase: the vault said
// "locked" and nothing more, the right passphrase was refused as wrong, a create said to unlock
// and a mint to unlock and mint a sibling, and the owner went round in a loop. Now wherever the
// cut shows in the keystore's layout every route names it damaged; where only a passphrase can
// tell, the right one names it damaged and any other answers with the way back.
TEST_F(VaultRoutes, AKeystoreCutAtAnyLengthIsNamedOrPointsTheWayBack) {
  const fs::path keystore = store::keystore_path(data());
  // As a create leaves it: the words and an oracle key.
  auto written = vault::write_keystore_blocking(
      data(), "the right passphrase",
      vault::KeyBundle{vesk::SecureString(kPhrase), vesk::SecureString(std::string(64, 'c'))}, kCheapKdf);
  ASSERT_TRUE(written) << written.error();
  const std::string whole = testing::read_text(keystore);
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  const std::string damaged = "keystore file is damaged: " + keystore.string() + " ";
  const std::string altered = damaged +
                              "does not open under the passphrase that fits it: it was cut short or altered "
                              "after it was sealed" + kWayBack;

  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE("cut to " + std::to_string(size) + " of " + std::to_string(whole.size()) + " bytes");
    const std::string cut = whole.substr(0, size);
    write_text(keystore, cut);
    ::testing::internal::CaptureStderr();
    const auto status = nlohmann::json::parse(get("/v1/vault").body);
    const Reply right = unlock("the right passphrase");
    const Reply wrong = unlock("not the passphrase");
    const Reply created = create("a long passphrase");
    const auto minted = nlohmann::json::parse(post_json("/v1/prebirth/mint", passphrase_body("a long passphrase")).body);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status["state"], "locked");
    EXPECT_EQ(right.status, 401);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(created.status, 400);
    EXPECT_THAT(right.body, StartsWith(damaged));
    EXPECT_THAT(right.body, EndsWith(kWayBack));
    EXPECT_THAT(wrong.body, EndsWith(kRestore));
    if (size < store::shortest_keystore()) {
      // Too short for any keystore: named by every route, the same sentence.
      ASSERT_TRUE(status.contains("error"));
      EXPECT_EQ(status["error"], right.body);
      EXPECT_EQ(wrong.body, right.body);
      EXPECT_EQ(created.body, right.body);
      EXPECT_EQ(minted, (nlohmann::json{{"error", right.body}}));
    } else {
      // Long enough to be a keystore: the unlock, which these point to, tells.
      EXPECT_FALSE(status.contains("error"));
      EXPECT_EQ(right.body, altered);
      EXPECT_EQ(wrong.body, kWrongPassphraseAnswer);
      EXPECT_EQ(created.body, vault::kKeystoreExists);
      EXPECT_EQ(minted, (nlohmann::json{{"error", std::string(vault::kHasBloodline)}}));
    }
    EXPECT_EQ(testing::read_text(keystore), cut);
    EXPECT_EQ(vault_state(), "locked");
  }

  write_text(keystore, whole);
  EXPECT_EQ(unlock("the right passphrase").status, 200);
}

// What stands at `path`, as far as a test can tell that nothing changed it.
std::string look_at(const fs::path& path) {
  const auto type = fs::symlink_status(path).type();
  std::string out = std::to_string(static_cast<int>(type));
  if (type == fs::file_type::symlink) out += " -> " + fs::read_symlink(path).string();
  if (type == fs::file_type::regular) {
    const auto size = fs::file_size(path);
    out += " " + std::to_string(size) + " bytes";
    if (size <= 64 * 1024) out += ": " + testing::read_text(path);
  }
  return out;
}

// Something at keystore.vk that no keystore writer leaves there used to read as no keystore:
// the vault said "locked" and nothing more, an unlock answered "no keystore to unlock", and the
// console stayed silent. A link to nothing read as no keystore at all, so the vault offered
// "setup". A file too short to be a keystore, or without its header, went unnamed: the vault said
// "locked", an unlock blamed the passphrase (or called the file malformed), a create said that a
// keystore exists and a mint that there is a bloodline.
TEST_F(VaultRoutes, AKeystoreThatCannotBeReadIsNamedAndLeftInPlace) {
  const fs::path keystore = store::keystore_path(data());
  seal(kPhrase, "the right passphrase");
  const std::string whole = testing::read_text(keystore);
  fs::remove(keystore);
  const auto bytes = [](std::string content) {
    return [content](const fs::path& p) { write_text(p, content); };
  };
  std::string noise(whole.size(), '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 151 + 17) % 256);
  std::string unknown_version = whole;
  unknown_version[4] = 2;

  struct Case {
    std::string what;
    std::function<void(const fs::path&)> put;
    std::string sentence;  // its beginning: the size a huge file is refused over follows
  };
  const std::string damaged = "keystore file is damaged: " + keystore.string() + " ";
  const std::string no_header = "does not begin with a known keystore header";
  std::vector<Case> cases = {
      {"an empty file", bytes(""), damaged + "is empty"},
      {"a keystore cut short", bytes(whole.substr(0, 100)), damaged + "is 100 bytes, too short for a keystore"},
      {"noise of a keystore's length", bytes(noise), damaged + no_header},
      {"a keystore of an unknown version", bytes(unknown_version), damaged + no_header},
  };
  for (const testing::NotAFile& n : testing::not_files()) {
    cases.push_back({n.what, n.put, damaged + n.why});
  }
  cases.push_back({"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                   "keystore file is damaged: " + keystore.string() + " is a device, not a regular file"});
  cases.push_back({"a link to nothing", [&](const fs::path& p) { fs::create_symlink(data() / "gone", p); },
                   "keystore file is unreadable: " + keystore.string() +
                       " cannot be read (No such file or directory)"});
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.put(keystore);
    const std::string before = look_at(keystore);

    const auto status = nlohmann::json::parse(get("/v1/vault").body);
    EXPECT_EQ(status["state"], "locked");
    EXPECT_EQ(status["migrating"], false);
    ASSERT_TRUE(status.contains("error"));
    const std::string sentence = status["error"];
    EXPECT_THAT(sentence, StartsWith(c.sentence));
    // A keystore that can never open points to the way back.
    if (sentence.starts_with(damaged)) {
      EXPECT_THAT(sentence, EndsWith(" — to restore, move it out of the data folder, write the 24 words of "
                                     "your recovery phrase to seed.phrase there and create the vault again"));
    }

    // Each refusal answers the same sentence and prints it once.
    const auto refused = [&](const std::function<Reply()>& request) {
      ::testing::internal::CaptureStderr();
      const Reply r = request();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dozez: " + sentence + "\n");
      return r;
    };
    const Reply unlocked = refused([&] { return unlock("any passphrase"); });
    EXPECT_EQ(unlocked.status, 401);
    EXPECT_EQ(unlocked.body, sentence);
    const Reply created = refused([&] { return create("a long passphrase"); });
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, sentence);
    const Reply minted = refused([&] {
      return post_json("/v1/prebirth/mint", passphrase_body("a long passphrase"));
    });
    EXPECT_EQ(nlohmann::json::parse(minted.body), (nlohmann::json{{"error", sentence}}));

    EXPECT_EQ(look_at(keystore), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keystore.vk"});
    EXPECT_EQ(vault_state(), "locked");
    fs::remove_all(keystore);
  }
}

// A vault route the daemon could not serve for want of descriptors, and what it answers once they
// are back.
struct Shortage {
  std::string what;
  bool sealed;  // a keystore stands there
  std::string method;
  std::string path;
  std::string passphrase;
  std::string printed;  // the one line's cause, after "<route> failed: "
  int then;             // the status of the same request afterwards
  std::string then_says;  // and what its answer holds
};

void PrintTo(const Shortage& s, std::ostream* out) { *out << s.what; }

class VaultRoutesShort : public VaultRoutes, public ::testing::WithParamInterface<Shortage> {};

// Short of descriptors an unlock used to answer 401 "keystore file is unreadable: … (Too many open
// files)" and print that line, and a create or a first mint refused with "could not write
// keystore: Too many open files": the owner was sent after a passphrase or a disk that were fine.
TEST_P(VaultRoutesShort, Answers503AndTheKeystoreIsNeitherDamagedNorTouched) {
  const Shortage& c = GetParam();
  const fs::path keystore = store::keystore_path(data());
  if (c.sealed) seal(kPhrase, "the right passphrase");
  const std::string before = c.sealed ? testing::read_text(keystore) : "";
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  const auto request = [&](Client& client) {
    if (c.method == "GET") return client.request("GET", c.path);
    return client.request("POST", c.path, {{"Content-Type", "application/json"}}, passphrase_body(c.passphrase));
  };

  // The connection, and the server's end of it, are made while there are descriptors.
  Client client = connect();
  ASSERT_EQ(client.request("GET", "/v1/system/status").status, 200);
  ::testing::internal::CaptureStderr();
  testing::DescriptorLimit limit;
  ASSERT_TRUE(limit.leave_none());
  const Reply short_of = request(client);
  limit.restore();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(short_of.status, 503);
  EXPECT_EQ(short_of.body, "The daemon is out of file descriptors just now; try again in a moment");
  EXPECT_EQ(printed, "dozez: " + c.method + " " + c.path + " failed: " + c.printed + ": Too many open files\n");

  EXPECT_EQ(fs::exists(keystore), c.sealed);
  if (c.sealed) {
    EXPECT_EQ(testing::read_text(keystore), before);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename());
  EXPECT_EQ(names, c.sealed ? std::vector<std::string>{"keystore.vk"} : std::vector<std::string>{});
  const auto status = nlohmann::json::parse(get("/v1/vault").body);
  EXPECT_EQ(status, (nlohmann::json{{"state", c.sealed ? "locked" : "setup"}, {"migrating", false}}));

  ::testing::internal::CaptureStderr();
  const Reply again = request(client);
  settled();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.status, c.then) << again.body;
  EXPECT_THAT(again.body, HasSubstr(c.then_says));
  EXPECT_EQ(again.body.find("damaged"), std::string::npos) << again.body;
}

INSTANTIATE_TEST_SUITE_P(
    EachVaultRoute, VaultRoutesShort,
    ::testing::Values(
        Shortage{"state", true, "GET", "/v1/vault", "", "reading keystore.vk", 200, R"("state":"locked")"},
        Shortage{"unlock", true, "POST", "/v1/vault/unlock", "the right passphrase", "reading keystore.vk", 200, ""},
        Shortage{"create_over_a_keystore", true, "POST", "/v1/vault/create", "a long passphrase",
                 "reading keystore.vk", 400, std::string(vault::kKeystoreExists)},
        Shortage{"create", false, "POST", "/v1/vault/create", "a long passphrase", "writing keystore.vk", 200,
                 R"({"seed":[)"},
        Shortage{"first_mint", false, "POST", "/v1/prebirth/mint", "a long passphrase", "writing keystore.vk", 200,
                 R"({"seed":[)"}),
    [](const ::testing::TestParamInfo<Shortage>& info) { return info.param.what; });

// A seed.phrase that is there but does not read used to be answered as if it were missing: a
// create over the Vesks it was written to bring back said to put seed.phrase back, a create with
// no Vesk registered sealed a new phrase nobody was shown, and a mint said to create the vault to
// carry it over. Each names it and why, never its words, and leaves it as it is; Vesks registered
// or none.
class SeedPhraseRefusals : public VaultRoutes, public ::testing::WithParamInterface<bool> {};

TEST_P(SeedPhraseRefusals, ASeedPhraseThatDoesNotReadIsNamedWithWhyAndLeftAsItIs) {
  const bool registered = GetParam();
  if (registered) {
    save_rows({row_at(kPhrase, 0)});
    fs::create_directories(vesk_folder(id_at(kPhrase, 0)));
  }
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  const fs::path file = data() / "seed.phrase";
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= kPhrase.size();) {
    const std::size_t end = std::min(kPhrase.find(' ', at), kPhrase.size());
    words.push_back(kPhrase.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(words.size(), 24u);
  const auto joined = [&](std::size_t from, std::size_t to, const std::string& between) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i == from ? "" : between) + words[i];
    return out;
  };
  const std::string line = joined(0, 24, " ");
  std::string capital = line;
  capital[0] = 'A';
  std::string not_listed = line;
  not_listed.insert(joined(0, 5, " ").size(), "x");  // the fifth word, lengthened
  std::string wrong_checksum = joined(0, 23, " ") + " " + words[0];

  struct Case {
    std::string what;
    std::string content;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a word per line", joined(0, 24, "\n") + "\n", "has its 24 words on 24 lines"},
      {"a word per line, with carriage returns", joined(0, 24, "\r\n"), "has its 24 words on 24 lines"},
      {"two lines", joined(0, 12, " ") + "\n" + joined(12, 24, " "), "has its 24 words on 2 lines"},
      {"tabs", joined(0, 24, "\t"), "has tabs between its words"},
      {"two spaces", joined(0, 1, "") + "  " + joined(1, 24, " "), "has more than one space between two of its words"},
      {"no-break spaces", joined(0, 24, "\u00a0"), "has white space other than single spaces between its words"},
      {"a capital", capital, "has capitals in word 1"},
      {"23 words", joined(1, 24, " "), "holds 23 words"},
      {"25 words", line + " " + words[0], "holds 25 words"},
      {"a word not on the list", not_listed, "has a word 5 that is not one of the 2048 words of the English list"},
      {"a wrong checksum", wrong_checksum,
       "has 24 words of the list whose checksum does not match: a word is wrong or out of place"},
      {"not UTF-8", line + "\xff", "is not UTF-8 text"},
      {"nothing but a line end", "\n", "is empty"},
  };
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(file, c.content);
    const std::string sentence = "seed.phrase does not read as a recovery phrase: " + file.string() + " " + c.why +
                                 " — write the 24 words there on one line, in order, in lower case, one space "
                                 "between each two, and create the vault again";
    EXPECT_EQ(nlohmann::json::parse(get("/v1/vault").body),
              (nlohmann::json{{"state", "setup"}, {"migrating", true}, {"error", sentence}}));
    const Reply created = create("long enough passphrase");
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, sentence);
    const Reply minted = post_json("/v1/prebirth/mint", passphrase_body("long enough passphrase"));
    EXPECT_EQ(nlohmann::json::parse(minted.body), (nlohmann::json{{"error", sentence}}));
    for (const std::string& answer : {created.body, minted.body}) {
      EXPECT_EQ(lower(answer).find(words[0]), std::string::npos) << answer;
    }
    EXPECT_EQ(testing::read_text(file), c.content);
    EXPECT_FALSE(store::keystore_exists(data()));
  }

  // A file the daemon may not read is named with the system's reason.
  fs::remove(file);
  ASSERT_TRUE(testing::put_unreadable(file, line));
  EXPECT_EQ(create("long enough passphrase").body,
            "seed.phrase does not read as a recovery phrase: " + file.string() +
                " cannot be read (Permission denied) — write the 24 words there on one line, in order, in lower "
                "case, one space between each two, and create the vault again");
  EXPECT_TRUE(fs::is_symlink(file) || fs::exists(file));

  // Written as asked, it reads and is sealed: it brings the Vesk back, or the first mint is the
  // Vesk of those words.
  fs::remove(file);
  write_text(file, line + "\n");
  EXPECT_EQ(create("long enough passphrase").status, 200);
  EXPECT_FALSE(fs::exists(file));
  if (!registered) {
    EXPECT_EQ(post_json("/v1/prebirth/mint", passphrase_body("long enough passphrase")).status, 200);
  }
  EXPECT_TRUE(loaded(id_at(kPhrase, 0)));
}

INSTANTIATE_TEST_SUITE_P(VaultRoutes, SeedPhraseRefusals, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "VesksRegistered" : "NoVeskRegistered");
});

// The steps of a mint at which the daemon is made short of descriptors, on either path.
struct MintShortage {
  std::string what;
  bool sibling;
  vault::MintStep step;
};

void PrintTo(const MintShortage& m, std::ostream* out) { *out << m.what; }

class MintShortAtAStep : public VaultRoutes, public ::testing::WithParamInterface<MintShortage> {
 protected:
  // The step at which no descriptor can be opened any more, until the test restores the limit.
  struct ShortAt {
    std::mutex mutex;
    std::optional<vault::MintStep> step;
    bool reached = false;
    testing::DescriptorLimit limit;
  };

  ApiOptions api_options() override {
    ApiOptions o = VaultRoutes::api_options();
    o.mint_probe = [short_at = short_at_](vault::MintStep step) {
      std::lock_guard lock(short_at->mutex);
      if (short_at->step != step) return;
      short_at->step.reset();
      short_at->reached = true;
      EXPECT_TRUE(short_at->limit.leave_none());
    };
    return o;
  }

  std::shared_ptr<ShortAt> short_at_ = std::make_shared<ShortAt>();
};

// A shortage that began part way through a mint used to be answered 200 {"error"}, as a refusal;
// and a sibling registered before it spent the conversation, so that the owner could not mint it
// again and it appeared only at the next start. Now every step answers 503 with the daemon's
// sentence, the conversation stays, there is one newborn at most, and the retry mints it.
TEST_P(MintShortAtAStep, Answers503KeepsTheConversationAndTheRetryMintsOneNewborn) {
  const MintShortage& c = GetParam();
  if (c.sibling) {
    seal(kPhrase, "the right passphrase");
    save_rows({row_at(kPhrase, 0)});
    fs::create_directories(vesk_folder(id_at(kPhrase, 0)));
    ASSERT_EQ(unlock("the right passphrase").status, 200);
    ASSERT_TRUE(loaded(id_at(kPhrase, 0)));
  }
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  const auto mint = [](Client& client) {
    return client.request("POST", "/v1/prebirth/mint", {{"Content-Type", "application/json"}},
                          passphrase_body("a long passphrase"));
  };

  // The connection, and the server's end of it, are made while there are descriptors.
  Client client = connect();
  ASSERT_EQ(client.request("GET", "/v1/system/status").status, 200);
  {
    std::lock_guard lock(short_at_->mutex);
    short_at_->step = c.step;
  }
  ::testing::internal::CaptureStderr();
  const Reply short_of = mint(client);
  short_at_->limit.restore();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(short_at_->reached);
  EXPECT_EQ(short_of.status, 503);
  EXPECT_EQ(short_of.body, "The daemon is out of file descriptors just now; try again in a moment");
  EXPECT_THAT(printed, HasSubstr("dozez: POST /v1/prebirth/mint failed: "));
  EXPECT_THAT(printed, EndsWith(": Too many open files\n"));
  EXPECT_EQ(printed.find("damaged"), std::string::npos) << printed;

  // The conversation is there for the retry, and no newborn is loaded yet.
  const prebirth::PrebirthStatus kept = state_->prebirth()->status();
  EXPECT_TRUE(kept.has_mind);
  EXPECT_EQ(kept.name, "Ada");
  const auto rows = store::load_registry(data());
  if (c.sibling) {
    EXPECT_EQ(vault_state(), "unlocked");
    EXPECT_LE(rows.size(), 2u);
    EXPECT_FALSE(loaded(id_at(kPhrase, 1)));
  } else {
    // Nothing of a first mint whose words were never shown stays behind.
    EXPECT_EQ(vault_state(), "setup");
    EXPECT_FALSE(store::keystore_exists(data()));
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(!fs::exists(data() / "vesks") || fs::is_empty(data() / "vesks"));
  }

  // Once the shortage has passed the retry mints the one newborn, and spends the conversation.
  ::testing::internal::CaptureStderr();
  const Reply again = mint(client);
  settled();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(again.status, 200) << again.body;
  const auto answer = nlohmann::json::parse(again.body);
  std::string newborn;
  if (c.sibling) {
    newborn = id_at(kPhrase, 1);
    EXPECT_EQ(answer, (nlohmann::json{{"id", newborn}, {"index", 1}, {"sibling", true}}));
    EXPECT_EQ(store::load_registry(data()), (std::vector<store::VeskEntry>{row_at(kPhrase, 0), row_at(kPhrase, 1)}));
  } else {
    ASSERT_TRUE(answer.contains("seed")) << again.body;
    EXPECT_EQ(answer["seed"].size(), 24u);
    const auto registered = store::load_registry(data());
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].index, 0u);
    newborn = registered[0].id;
  }
  EXPECT_TRUE(loaded(newborn));
  EXPECT_EQ(store::load_state(vesk_folder(newborn)).name, "Ada");
  std::size_t homes = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data() / "vesks")) ++homes;
  EXPECT_EQ(homes, c.sibling ? 2u : 1u);
  EXPECT_EQ(vault_state(), "unlocked");
  EXPECT_EQ(state_->prebirth()->status(), (prebirth::PrebirthStatus{false, false, std::nullopt}));
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, MintShortAtAStep,
    ::testing::Values(MintShortage{"first_keystore", false, vault::MintStep::keystore},
                      MintShortage{"first_home", false, vault::MintStep::home},
                      MintShortage{"first_registry", false, vault::MintStep::registry},
                      MintShortage{"first_open", false, vault::MintStep::open},
                      MintShortage{"sibling_home", true, vault::MintStep::home},
                      MintShortage{"sibling_registry", true, vault::MintStep::registry},
                      MintShortage{"sibling_open", true, vault::MintStep::open}),
    [](const ::testing::TestParamInfo<MintShortage>& info) { return info.param.what; });

// A create whose boot, after the keystore was written, is made short of descriptors: the
// phrase drawn, or the owner's own from seed.phrase.
class CreateShortAtTheBoot : public VaultRoutes, public ::testing::WithParamInterface<bool> {
 protected:
  struct ShortAt {
    std::atomic<bool> armed = false;
    std::atomic<bool> reached = false;
    testing::DescriptorLimit limit;
  };

  ApiOptions api_options() override {
    ApiOptions o = VaultRoutes::api_options();
    o.create_probe = [short_at = short_at_] {
      if (!short_at->armed.exchange(false)) return;
      short_at->reached = true;
      EXPECT_TRUE(short_at->limit.leave_none());
    };
    return o;
  }

  std::shared_ptr<ShortAt> short_at_ = std::make_shared<ShortAt>();
};

// A create that drew a phrase used to leave its keystore when the boot behind it failed: the
// answer was 503 with no words, the vault "locked", and an unlock and a mint put Vesks under a
// phrase nobody was shown. Now the keystore goes, the vault is in setup, and the next create
// shows the words it seals. The owner's own phrase stays sealed: they hold its words.
TEST_P(CreateShortAtTheBoot, ANewPhraseLeavesNoKeystoreTheOwnersOwnStaysSealed) {
  const bool owners = GetParam();
  // No Vesk left (the last one melted): the boot reads the registry again, and is short there.
  save_rows({});
  if (owners) write_text(data() / "seed.phrase", kPhrase + "\n");
  const auto create_on = [](Client& client) {
    return client.request("POST", "/v1/vault/create", {{"Content-Type", "application/json"}},
                          passphrase_body("a long passphrase"));
  };

  // The connection, and the server's end of it, are made while there are descriptors.
  Client client = connect();
  ASSERT_EQ(client.request("GET", "/v1/system/status").status, 200);
  short_at_->armed = true;
  ::testing::internal::CaptureStderr();
  const Reply short_of = create_on(client);
  short_at_->limit.restore();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(short_at_->reached);
  EXPECT_EQ(short_of.status, 503);
  EXPECT_EQ(short_of.body, "The daemon is out of file descriptors just now; try again in a moment");
  EXPECT_EQ(printed, "dozez: POST /v1/vault/create failed: reading vesks.json: Too many open files\n");

  if (owners) {
    // Sealed and their file gone, as before: the passphrase opens their words.
    EXPECT_EQ(vault_state(), "locked");
    EXPECT_FALSE(fs::exists(data() / "seed.phrase"));
    EXPECT_EQ(create_on(client).body, vault::kKeystoreExists);
    auto sealed = run(vault::unlock_vault(data(), vesk::SecureString("a long passphrase")));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->phrase.view(), kPhrase);
    return;
  }
  EXPECT_FALSE(fs::exists(store::keystore_path(data())));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"vesks.json"});
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"setup","migrating":false})");
  EXPECT_EQ(unlock("a long passphrase").body, "no keystore to unlock");

  const Reply again = create_on(client);
  settled();
  shown_and_sealed(again, "a long passphrase");
}

INSTANTIATE_TEST_SUITE_P(VaultRoutes, CreateShortAtTheBoot, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OwnersSeedPhrase" : "NewPhrase");
});

// A request that draws a phrase (a create, a first mint) whose client leaves while the daemon is
// still at work on it: by closing its side, or by resetting the connection.
struct Leaving {
  std::string what;
  bool mint;
  bool reset;
};

void PrintTo(const Leaving& l, std::ostream* out) { *out << l.what; }

class AnAnswerThatDoesNotArrive : public VaultRoutes, public ::testing::WithParamInterface<Leaving> {
 protected:
  // Holds the request just before its boot until the test lets it go.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool reached = false;
    bool released = false;

    void at_boot() {
      std::unique_lock lock(mutex);
      if (!std::exchange(armed, false)) return;
      reached = true;
      changed.notify_all();
      changed.wait_for(lock, testing::kGenerousWait, [&] { return released; });
    }
    bool wait_reached() {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, testing::kGenerousWait, [&] { return reached; });
    }
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  };

  ApiOptions api_options() override {
    ApiOptions o = VaultRoutes::api_options();
    o.create_probe = [hold = hold_] { hold->at_boot(); };
    o.mint_probe = [hold = hold_](vault::MintStep step) {
      if (step == vault::MintStep::open) hold->at_boot();
    };
    return o;
  }

  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

// A create or a first mint whose client was gone before its answer (a curl that gave up, a
// closed tab) used to seal the new phrase all the same and answer into the closed connection: a
// second create was refused, and every Vesk minted afterwards lived under words nobody had seen.
// Now nothing of them is kept, and the next one shows the words it seals.
TEST_P(AnAnswerThatDoesNotArrive, KeepsNothingAndTheNextShowsTheWordsItSeals) {
  const Leaving& c = GetParam();
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  const std::vector<std::string> before = tree();
  const std::string path = c.mint ? "/v1/prebirth/mint" : "/v1/vault/create";

  hold_->armed = true;
  testing::RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.post_json(port_, path, passphrase_body("a long passphrase")));
  ASSERT_TRUE(hold_->wait_reached());
  client.leave(c.reset);
  ::testing::internal::CaptureStderr();
  hold_->release();
  settled();
  const std::string printed = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(printed, HasSubstr("did not reach its client")) << printed;
  EXPECT_EQ(get("/v1/vault").body, R"({"state":"setup","migrating":false})");
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(state_->holds_phrase());
  EXPECT_FALSE(state_->has_worlds());
  // The conversation is there for the next mint.
  EXPECT_EQ(state_->prebirth()->status().name, "Ada");

  const Reply again = post_json(path, passphrase_body("a long passphrase"));
  ASSERT_EQ(again.status, 200) << again.body;
  const std::vector<std::string> words = shown_and_sealed(again, "a long passphrase");
  if (c.mint) {
    std::string phrase;
    for (const std::string& w : words) phrase += (phrase.empty() ? "" : " ") + w;
    EXPECT_TRUE(loaded(id_at(phrase, 0)));
    EXPECT_EQ(store::load_registry(data()), (std::vector<store::VeskEntry>{row_at(phrase, 0)}));
  }
}

INSTANTIATE_TEST_SUITE_P(VaultRoutes, AnAnswerThatDoesNotArrive,
                         ::testing::Values(Leaving{"CreateClosed", false, false}, Leaving{"CreateReset", false, true},
                                           Leaving{"MintClosed", true, false}, Leaving{"MintReset", true, true}),
                         [](const ::testing::TestParamInfo<Leaving>& info) { return info.param.what; });

// Unlock used to answer 200 when the sealed phrase did not parse, and the vault stayed locked.
TEST_F(VaultRoutes, UnlockReportsABootThatLeavesTheVaultLocked) {
  // Twenty-four list words whose checksum fails.
  std::string words = "abandon";
  for (int i = 1; i < 24; ++i) words += " abandon";
  seal(words, "the right passphrase");
  ::testing::internal::CaptureStderr();
  const Reply r = unlock("the right passphrase");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, vault::kBootSeedInvalid);
  EXPECT_EQ(vault_state(), "locked");
}

// A create whose Vesks did not open used to answer 400 after sealing the keystore and deleting
// the plaintext phrase: the vault stayed locked, and a second create and a mint were refused.
TEST_F(VaultRoutes, CreateUnlocksTheVaultEvenWhenNoVeskOpens) {
  use_node_mode(root_.path() / "missing.conf");
  save_rows({row_at(kPhrase, 0)});
  fs::create_directories(vesk_folder(id_at(kPhrase, 0)));
  write_text(data() / "seed.phrase", kPhrase);

  ::testing::internal::CaptureStderr();
  const Reply r = create("long enough passphrase");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr(id_at(kPhrase, 0) + " not opened — VESKS_CHAIN=node but backend failed"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(vault_state(), "unlocked");
  EXPECT_FALSE(loaded(id_at(kPhrase, 0)));
  EXPECT_FALSE(fs::exists(data() / "seed.phrase"));

  // The chain is mended; the held phrase mints a sibling.
  chain_.emplace("VESKS_CHAIN", std::string("sim"));
  state_->prebirth()->set_mind(prebirth::ProviderSettings{"openai", "http://mind", "gpt", ""});
  ASSERT_TRUE(state_->prebirth()->set_name("Ada"));
  const auto minted =
      run(vault::mint(state_, vault::PassphraseBody{vesk::SecureString("unused here")}));
  ASSERT_TRUE(minted) << minted.error();
  EXPECT_EQ(minted->to_json(),
            (nlohmann::json{{"id", id_at(kPhrase, 1)}, {"index", 1}, {"sibling", true}}));
  EXPECT_TRUE(loaded(id_at(kPhrase, 1)));
}

// With the voice of a loaded Vesk on, create and unlock ask the daemon's own text-to-speech lane
// to start, and open the Vesk whatever it answers.
class VaultRoutesWithAVoice : public VaultRoutes {
 protected:
  void SetUp() override {
    VaultRoutes::SetUp();
    // The registry is the process's: the lane starts each test as at boot, whatever an earlier
    // test left in it (a command, a stop's hold-back).
    process_lanes_.emplace(data());
    lanes_ = process_lanes_->dir();
    rt_.block_on(fresh_tts_lane());
    sidecar::record_download_consent(lanes_, sidecar::SidecarLane::tts);
    save_rows({row_at(kPhrase, 0)});
    fs::create_directories(vesk_folder(id_at(kPhrase, 0)));
    store::StoredSettings settings;
    settings.voice_enabled = true;
    ASSERT_TRUE(store::save_settings(vesk_folder(id_at(kPhrase, 0)), settings));
  }
  void TearDown() override {
    // The process's registry is left as it was found: no command, no hold-back, no daemon.json.
    rt_.block_on(sidecar::stop(sidecar::registry(), sidecar::SidecarLane::tts));
    rt_.block_on(fresh_tts_lane());
    fs::remove(lanes_ / "daemon.json");
    process_lanes_.reset();
    VaultRoutes::TearDown();
  }

  void expect_opened(const std::function<Reply()>& request, const std::string& printed) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Reply r = request();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out + err, HasSubstr(printed));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    const Reply list = get("/v1/vesks");
    ASSERT_EQ(list.status, 200);
    const auto vesks = nlohmann::json::parse(list.body);
    ASSERT_EQ(vesks.size(), 1u);
    EXPECT_EQ(vesks[0]["id"], id_at(kPhrase, 0));
  }

  static boost::asio::awaitable<void> fresh_tts_lane() {
    sidecar::SidecarRegistry& lanes = sidecar::registry();
    auto guard = co_await lanes.lock(sidecar::SidecarLane::tts).lock();
    sidecar::SidecarState& state = lanes.state(sidecar::SidecarLane::tts);
    fs::path log_path = std::move(state.log_path);
    state = sidecar::SidecarState{};
    state.log_path = std::move(log_path);
    state.last_use = lanes.clock().now();
  }

  std::optional<testing::ProcessLanes> process_lanes_;
  fs::path lanes_;
  testing::ScopedEnv endpoint_{"VESKS_VOICE",
                               "127.0.0.1:" + std::to_string(testing::LoopbackSocket(false).port())};
};

TEST_F(VaultRoutesWithAVoice, CreateOpensTheVeskAndSaysWhyItCannotSpeak) {
  write_text(lanes_ / "daemon.json", R"({"tts":null,"asr":null})");
  write_text(data() / "seed.phrase", kPhrase);
  expect_opened([&] { return create("long enough passphrase"); },
                "dozez: voice engine not started at unlock — the tts engine isn't running and isn't managed");
}

TEST_F(VaultRoutesWithAVoice, UnlockStartsTheSpeechLane) {
  write_text(lanes_ / "daemon.json", R"({"tts":{"cmd":["/bin/sleep","30"],"cwd":"","idleSecs":600},"asr":null})");
  seal(kPhrase, "the right passphrase");
  expect_opened([&] { return unlock("the right passphrase"); }, "dozez: spawned tts sidecar (pid Some(");
  EXPECT_TRUE(sidecar::registry().state(sidecar::SidecarLane::tts).managed);
}

TEST_F(VaultRoutes, TheApiKeepsAnsweringWhileAnUnlockStretchesItsKey) {
  // The real cost: Argon2id with 64 MiB and three passes.
  seal(kPhrase, "the right passphrase", vesk::keystore::kDefaultKdf);
  const testing::Slowdown slowdown;
  auto unlocking = std::async(std::launch::async, [this] { return unlock("the right passphrase"); });

  Client poller = connect();
  std::vector<std::chrono::steady_clock::duration> answered_in;
  while (unlocking.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const auto start = std::chrono::steady_clock::now();
    const Reply r = poller.request("GET", "/v1/system/status");
    answered_in.push_back(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_EQ(unlocking.get().status, 200);
  // Several answers came while the key was being stretched, each well within 50 ms (as many times
  // that as a busy machine makes a thread slower).
  ASSERT_GE(answered_in.size(), 3u);
  answered_in.pop_back();  // the last one may have raced the unlock's end
  const auto bound = slowdown.scaled(std::chrono::milliseconds(50));
  for (const auto d : answered_in) {
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(d), bound) << slowdown.factor() << " times slower";
  }
}

}  // namespace
}  // namespace dozez::api::test
