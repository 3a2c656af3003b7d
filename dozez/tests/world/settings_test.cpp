// A Vesk's settings: the mind with its sealed key, the spend policy, the Electrum fallback;
// settings.json written with every change and the World put back when it cannot be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "chain/chain_window.hpp"
#include "store/vesk_settings.hpp"
#include "world/settings_ops.hpp"
#include "world/settings_world.hpp"
#include "world/voice_ops.hpp"

namespace dozez::world {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fresh World reports this server, blank input is stored as it, and a poisoned World answers
// with it.
constexpr std::string_view kDefaultServer = chain_window::kDefaultElectrumFallbackServer;

// The arguments run preset, base, key, while ProviderSettings takes the model before the key. The
// MindConfig values in the expectations put the key before the model, so the two initialisers
// can't be copied from one another.
llm::ProviderSettings mind(std::string preset, std::string base, std::string key) {
  return llm::ProviderSettings{std::move(preset), std::move(base), "model-1", std::move(key)};
}

class WorldSettings : public SettingsWorldTest {
 protected:
  // The key settings.json holds for this World, opened with its settings key; none without one.
  std::optional<std::string> stored_key(World& world) {
    auto stored = store::load_settings(world.home());
    // An unreadable file, or a sealed key that does not open, throws and fails the test. An empty
    // result therefore only ever means that the file holds no sealed key.
    if (!stored) throw std::runtime_error("settings.json does not read");
    if (!stored->api_key_enc) return std::nullopt;
    auto opened = store::open_api_key(world_key(world), *stored->api_key_enc);
    if (!opened) throw std::runtime_error("apiKeyEnc does not open");
    return std::string(opened->view());
  }
  // The machine's settings key, which opening derived from the phrase.
  vesk::keystore::Key world_key(World& world) {
    // The lock is a temporary that lasts to the end of this statement, so the key is copied out
    // while it is still held.
    return world.state().lock()->keys.settings_key;
  }
};

TEST_F(WorldSettings, AnEmptyKeyKeepsTheStoredKeyOnlyForTheSameMindAtTheSameAddress) {
  struct Case {
    const char* what;
    std::optional<llm::ProviderSettings> before;
    llm::ProviderSettings given;
    std::string key_after;
  };
  const Case cases[] = {
      {"same preset and address, empty key", mind("anthropic", "https://a", "sk-old"),
       mind("anthropic", "https://a", ""), "sk-old"},
      {"another preset, empty key", mind("anthropic", "https://a", "sk-old"),
       mind("openai", "https://a", ""), ""},
      {"same preset, new address, empty key", mind("openai", "https://a", "sk-old"),
       mind("openai", "https://elsewhere", ""), ""},
      {"same preset, trailing slash added", mind("openai", "https://a", "sk-old"),
       mind("openai", "https://a/", ""), ""},
      {"preset differing in case", mind("ollama", "http://127.0.0.1:11434", "k"),
       mind("Ollama", "http://127.0.0.1:11434", ""), ""},
      {"no mind before, empty key", std::nullopt, mind("anthropic", "https://a", ""), ""},
      {"a new key replaces the old", mind("anthropic", "https://a", "sk-old"),
       mind("anthropic", "https://a", "sk-new"), "sk-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a Vesk with nothing stored. Otherwise the mind saved by the previous case
    // would be read on opening, and the case with no mind before would start with one.
    std::filesystem::remove_all(vesk_folder(testing::id_at(testing::kPhrase, 0)));
    auto world = open_world();
    if (c.before) {
      ASSERT_EQ(update_settings(*world, *c.before), SettingsWrite::Written);
    }
    ASSERT_EQ(update_settings(*world, c.given), SettingsWrite::Written);

    const auto config = mind_config(*world);
    // Two layers are checked before the double dereference below: the outer one is missing when
    // the lock is poisoned, the inner one when no mind is set.
    ASSERT_TRUE(config.has_value() && config->has_value());
    EXPECT_EQ(**config, (llm::MindConfig{c.given.preset, c.given.base_url, c.key_after,
                                         c.given.model}));
    // The view carries only whether a key exists, not its text.
    EXPECT_EQ(settings_view(*world).value(),
              (ProviderView{c.given.preset, c.given.base_url, c.given.model, !c.key_after.empty()}));

    // The file: the key only sealed (absent when empty), never in plain, under any name.
    const std::string text = settings_text(*world);
    const auto file = nlohmann::json::parse(text);
    EXPECT_FALSE(file.contains("apiKey"));
    EXPECT_EQ(file.contains("apiKeyEnc"), !c.key_after.empty());
    EXPECT_THAT(text, Not(HasSubstr("sk-")));
    // A missing sealed key reads as "", the same value the table uses for a dropped key.
    EXPECT_EQ(stored_key(*world).value_or(""), c.key_after);

    // What the next opening reads.
    auto reopened = open_world();
    // A second World opened on the same folder must arrive at the same mind, opened key included,
    // from the file alone.
    EXPECT_EQ(mind_config(*reopened).value(), *config);
  }
}

TEST_F(WorldSettings, ShowsNoMindUntilOneIsSetAndKnowsAnOllamaMindsAddress) {
  auto world = open_world();
  EXPECT_EQ(mind_config(*world), Locked<std::optional<llm::MindConfig>>(std::nullopt));
  EXPECT_EQ(settings_view(*world), Locked<std::optional<ProviderView>>(std::nullopt));
  EXPECT_EQ(ollama_base_url(*world), std::nullopt);

  ASSERT_EQ(update_settings(*world, mind("ollama", "http://127.0.0.1:11500", "")),
            SettingsWrite::Written);
  EXPECT_EQ(ollama_base_url(*world), "http://127.0.0.1:11500");
  // The address stays the same and only the preset changes, so the missing answer below comes from
  // the preset and not from the address.
  ASSERT_EQ(update_settings(*world, mind("openai", "http://127.0.0.1:11500", "")),
            SettingsWrite::Written);
  EXPECT_EQ(ollama_base_url(*world), std::nullopt);

  // Empty texts are a mind too.
  ASSERT_EQ(update_settings(*world, mind("", "", "")), SettingsWrite::Written);
  EXPECT_EQ(settings_view(*world).value(), (ProviderView{"", "", "model-1", false}));
}

TEST_F(WorldSettings, ReadsTheSpendModeFromItsExactWireTextOnly) {
  // A text that matches no mode exactly is not refused: the write still succeeds and ConfirmEach
  // is stored in its place, the mode that holds a payment for the owner. Neither case nor white
  // space is forgiven, so "Cap" and " cap" both end as "confirm_each".
  struct Case {
    const char* given;
    SpendMode mode;
    const char* stored;
  };
  const Case cases[] = {
      {"autonomous", SpendMode::Autonomous, "autonomous"},
      {"cap", SpendMode::Cap, "cap"},
      {"confirm_each", SpendMode::ConfirmEach, "confirm_each"},
      {"Cap", SpendMode::ConfirmEach, "confirm_each"},
      {"AUTONOMOUS", SpendMode::ConfirmEach, "confirm_each"},
      {" cap", SpendMode::ConfirmEach, "confirm_each"},
      {"", SpendMode::ConfirmEach, "confirm_each"},
  };
  auto world = open_world();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // The caps are kept whatever the mode. The largest 64-bit value shows that they pass through
    // the JSON as integers: a double would round 18446744073709551615 up to 18446744073709551616.
    ASSERT_EQ(set_spend_policy(*world, c.given, kMax, 7), SettingsWrite::Written);
    EXPECT_EQ(spend_policy(*world), (SpendPolicy{c.mode, kMax, 7}));
    EXPECT_EQ(wire_text(c.mode), c.stored);
    const auto stored = store::load_settings(world->home());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->spend_mode, c.stored);
    EXPECT_EQ(stored->spend_per_tx_cap, kMax);
    EXPECT_EQ(stored->spend_daily_cap, 7u);
    EXPECT_EQ(spend_policy(*open_world())->mode, c.mode);
  }

  // The ordered JSON type keeps the fields in the order they were written, so the whole text can
  // be compared. The plain type sorts its keys and would put dailyCap first.
  nlohmann::ordered_json policy = SpendPolicy{SpendMode::Cap, 1000, 5000};
  EXPECT_EQ(policy.dump(), R"({"mode":"cap","perTxCap":1000,"dailyCap":5000})");
}

TEST_F(WorldSettings, StoresTheFallbackServerTrimmedOrTheDefault) {
  struct Case {
    const char* given;
    std::string stored;
  };
  // Only the ends are trimmed, and the default replaces whatever trims to nothing. The text is not
  // checked as host and port: "a b:1" keeps its inner space and is stored as given.
  const Case cases[] = {
      {"  ", std::string(kDefaultServer)},
      {"", std::string(kDefaultServer)},
      {" electrum.example:50001\t\n", "electrum.example:50001"},
      {"\u00a0electrum.example:50002\u3000", "electrum.example:50002"},  // Unicode white space
      {"\u00a0\u2003", std::string(kDefaultServer)},
      {"a b:1", "a b:1"},
  };
  auto world = open_world();
  // Before any change the fallback is off, yet the default server is already filled in.
  EXPECT_EQ(electrum_fallback(*world), (ElectrumFallback{false, std::string(kDefaultServer)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_EQ(set_electrum_fallback(*world, true, c.given), SettingsWrite::Written);
    EXPECT_EQ(electrum_fallback(*world), (ElectrumFallback{true, c.stored}));
    EXPECT_EQ(store::load_settings(world->home())->electrum_fallback_server, c.stored);
  }
  nlohmann::ordered_json view = ElectrumFallback{true, "h:1"};
  EXPECT_EQ(view.dump(), R"({"enabled":true,"server":"h:1"})");
}

TEST_F(WorldSettings, AChangeThatCannotBeWrittenIsReportedAndUndone) {
  auto world = open_world();
  ASSERT_EQ(update_settings(*world, mind("anthropic", "https://a", "sk-old")),
            SettingsWrite::Written);
  ASSERT_EQ(set_spend_policy(*world, "cap", 10, 20), SettingsWrite::Written);
  ASSERT_EQ(set_electrum_fallback(*world, true, "e.example:50001"), SettingsWrite::Written);
  ASSERT_EQ(set_voice(*world, true), SettingsWrite::Written);
  // Both the record and the file text are taken before the folder is replaced, as the reference
  // for memory and disk afterwards.
  const store::StoredSettings before = stored_settings(*world->state().lock());
  const std::string file_before = settings_text(*world);

  // Takes the lock itself, so it is called between the setters and not while a lock is held. It
  // checks all the settings each time, so a setter that disturbed another one's values would show
  // too.
  const auto unchanged = [&] {
    auto s = world->state().lock();
    EXPECT_EQ(s->settings.mind, (llm::MindConfig{"anthropic", "https://a", "sk-old", "model-1"}));
    EXPECT_EQ(spend_policy_of(s->settings), (SpendPolicy{SpendMode::Cap, 10, 20}));
    EXPECT_TRUE(s->settings.electrum_fallback);
    EXPECT_EQ(s->settings.electrum_fallback_server, "e.example:50001");
    EXPECT_TRUE(s->settings.voice_enabled);
  };
  {
    // The replacement lasts for this block only; the file is read again after the block has ended.
    FolderReplaced gone(world->home());
    ::testing::internal::CaptureStderr();
    // Each call below asks for values that differ from the stored ones, so a field that was not
    // put back can't pass unnoticed.
    EXPECT_EQ(update_settings(*world, mind("openai", "https://b", "sk-new")),
              SettingsWrite::NotWritten);
    unchanged();
    EXPECT_EQ(set_spend_policy(*world, "autonomous", 1, 2), SettingsWrite::NotWritten);
    unchanged();
    EXPECT_EQ(set_electrum_fallback(*world, false, "other:1"), SettingsWrite::NotWritten);
    unchanged();
    EXPECT_EQ(set_voice(*world, false), SettingsWrite::NotWritten);
    unchanged();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(printed, HasSubstr("dozez: cannot persist settings: "));
    // Both the old and the new key begin with "sk-", so this one search covers either of them
    // leaking into the message.
    EXPECT_THAT(printed, Not(HasSubstr("sk-")));
  }
  EXPECT_EQ(settings_text(*world), file_before);
  // The sealed key differs per save (fresh nonce); everything else is what was written last.
  auto now = stored_settings(*world->state().lock());
  now.api_key_enc = before.api_key_enc;
  EXPECT_EQ(now, before);
}

TEST_F(WorldSettings, APoisonedLockGivesNothingAndChangesNothing) {
  auto world = open_world();
  ASSERT_EQ(update_settings(*world, mind("ollama", "http://o", "k")), SettingsWrite::Written);
  // Read before the poisoning, to compare with the file after the refused changes.
  const std::string file_before = settings_text(*world);
  poison(*world);

  EXPECT_EQ(mind_config(*world), std::unexpected(Poisoned{}));
  EXPECT_EQ(settings_view(*world), std::unexpected(Poisoned{}));
  // The mind set above is an ollama one, so the empty answer is due to the poisoned lock. The
  // caller can't tell it from having no ollama mind.
  EXPECT_EQ(ollama_base_url(*world), std::nullopt);
  EXPECT_EQ(spend_policy(*world), std::nullopt);
  // There is no error to see here: the answer equals that of a fresh World, with the fallback off.
  EXPECT_EQ(electrum_fallback(*world), (ElectrumFallback{false, std::string(kDefaultServer)}));
  // Poisoned is told apart from NotWritten: the change is refused outright, and the file stays as
  // it was.
  EXPECT_EQ(update_settings(*world, mind("openai", "http://x", "")), SettingsWrite::Poisoned);
  EXPECT_EQ(set_spend_policy(*world, "autonomous", 1, 1), SettingsWrite::Poisoned);
  EXPECT_EQ(set_electrum_fallback(*world, true, "x:1"), SettingsWrite::Poisoned);
  EXPECT_EQ(set_voice(*world, true), SettingsWrite::Poisoned);
  EXPECT_EQ(settings_text(*world), file_before);
}

TEST_F(WorldSettings, TheStoredRecordFollowsTheWorld) {
  auto world = open_world();
  {
    // The lock is held for the whole block, since `stored_settings` works on the locked state and
    // the fields are set on it directly, without the setters that write the file.
    auto s = world->state().lock();
    const store::StoredSettings fresh = stored_settings(*s);
    EXPECT_EQ(fresh.preset, "");
    EXPECT_EQ(fresh.api_key_enc, std::nullopt);
    // The record has a field for a plain key as well as the sealed one; with no mind set, both are
    // empty.
    EXPECT_EQ(fresh.api_key, std::nullopt);
    EXPECT_EQ(fresh.spend_mode, "confirm_each");
    EXPECT_EQ(fresh.electrum_fallback_server, kDefaultServer);

    s->settings.mind = llm::MindConfig{"anthropic", "https://a", "sk-1", "m"};
    s->settings.voice_path = "/v/1.wav";
    s->settings.voice_enabled = true;
    const store::StoredSettings a = stored_settings(*s);
    // The same state is turned into a record twice, so any difference between the sealed keys
    // comes from the sealing alone.
    const store::StoredSettings b = stored_settings(*s);
    EXPECT_EQ(a.preset, "anthropic");
    EXPECT_EQ(a.base_url, "https://a");
    EXPECT_EQ(a.model, "m");
    EXPECT_EQ(a.voice_path, "/v/1.wav");
    EXPECT_TRUE(a.voice_enabled);
    ASSERT_TRUE(a.api_key_enc && b.api_key_enc);
    EXPECT_NE(*a.api_key_enc, *b.api_key_enc);  // a fresh nonce each time
    // The settings key is read through `s`, because `world_key` would ask for the lock this block
    // already holds.
    EXPECT_EQ(store::open_api_key(s->keys.settings_key, *a.api_key_enc)->view(), "sk-1");
  }
}

}  // namespace
}  // namespace dozez::world
