/*
 * Checks how the two lane settings pass between JSON text and DaemonConfig and LaneCfg. Reading
 * gives either a whole record or an error with a message and a key, so one bad lane leaves no
 * usable record. Writing keeps a fixed field order and reads back equal. Messages are compared in
 * full, which ties these tests to the reader's wording and to its line and column counting.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "settings/daemon_config.hpp"

using dozez::settings::DaemonConfig;
using dozez::settings::LaneCfg;

TEST(DaemonConfig, ReadsBothLanesAndIgnoresOtherSections) {
  auto cfg = DaemonConfig::deserialize(R"({
    "mining": {"enabled": true},
    "asr": {"cwd": "/opt/asr", "idleSecs": 0, "cmd": ["asr", "--port", "7071"], "x": 1},
    "tts": {"cmd": ["tts"], "cwd": ".", "idleSecs": 18446744073709551615}
  })");
  ASSERT_TRUE(cfg) << cfg.error().message;
  ASSERT_TRUE(cfg->tts);
  ASSERT_TRUE(cfg->asr);
  // 2^64-1, the largest u64: a detour through a double or a signed integer would change it.
  EXPECT_EQ(cfg->tts->idle_secs, 18446744073709551615u);
  EXPECT_EQ(cfg->asr->cmd, (std::vector<std::string>{"asr", "--port", "7071"}));
  EXPECT_EQ(cfg->asr->cwd, "/opt/asr");
}

TEST(DaemonConfig, AbsentAndNullLanesAreNone) {
  auto cfg = DaemonConfig::deserialize(R"({"tts": null})");
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->tts);
  EXPECT_FALSE(cfg->asr);
}

TEST(DaemonConfig, AnyBadLaneFailsTheWholeRecord) {
  struct Case {
    const char* text;
    // Line and column count from 1 and give the last character of the offending token: `-5` fills
    // columns 44 and 45, so 45 is reported. For a missing field it is the brace that closes the
    // lane.
    const char* message;
  } cases[] = {
      {"{\"asr\": {\"cmd\": [], \"cwd\": \"\", \"idleSecs\": 1},\n"
       " \"tts\": {\"cmd\": [\"t\"], \"cwd\": \"\"}}",
       "missing field `tts.idleSecs` at line 2 column 33"},
      {R"({"tts": {"cmd": ["t"], "cwd": "", "cwd": "", "idleSecs": 1}})",
       "duplicate field `tts.cwd` at line 1 column 39"},
      {R"({"tts": {"cmd": ["t", 1], "cwd": "", "idleSecs": 1}})",
       "tts.cmd[1]: invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"({"tts": {"cmd": [], "cwd": "", "idleSecs": -5}})",
       "tts.idleSecs: invalid value: integer `-5`, expected u64 at line 1 column 45"},
      {R"({"tts": {"cmd": [], "cwd": "", "idleSecs": 2.5}})",
       "tts.idleSecs: invalid type: floating point `2.5`, expected u64 at line 1 column 46"},
      {R"({"tts": "python tts.py"})",
       "tts: invalid type: a string, expected struct LaneCfg or null at line 1 column 23"},
      {R"([])", "invalid type: a sequence, expected struct DaemonConfig at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto cfg = DaemonConfig::deserialize(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message, c.message);
  }
}

TEST(DaemonConfig, WritesLanesInFieldOrderWithNullForNone) {
  // The tts lane stays unset and is written as null, which reads back as none, so the round trip
  // below compares equal.
  DaemonConfig cfg;
  cfg.asr = LaneCfg{{"asr", "--port", "7071"}, "/opt/asr", 300};
  EXPECT_EQ(dozez::json::write_compact(cfg.to_json()),
            R"({"tts":null,"asr":{"cmd":["asr","--port","7071"],"cwd":"/opt/asr","idleSecs":300}})");
  auto back = DaemonConfig::deserialize(dozez::json::write_pretty(cfg.to_json()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);
}

TEST(LaneCfg, ReadsOneValue) {
  auto lane = LaneCfg::deserialize(R"({"cmd": ["a"], "cwd": "w", "idleSecs": 9})");
  ASSERT_TRUE(lane);
  EXPECT_EQ(*lane, (LaneCfg{{"a"}, "w", 9}));
  auto missing = LaneCfg::deserialize(R"({"cmd": ["a"], "cwd": "w"})");
  ASSERT_FALSE(missing);
  // A lane read on its own names the bare key; within the whole record the message puts `tts.`
  // before it.
  EXPECT_EQ(missing.error().key, "idleSecs");
}

TEST(LaneCfg, WhatTheEngineDeclaresIsWrittenOnlyWhenKnown) {
  LaneCfg by_hand{{"a"}, "w", 9};
  EXPECT_EQ(dozez::json::write_compact(by_hand.to_json()), R"({"cmd":["a"],"cwd":"w","idleSecs":9})");
  // With nothing declared, both questions are answered yes.
  EXPECT_TRUE(by_hand.fetches_models());
  EXPECT_TRUE(by_hand.holds_gpu_memory());

  LaneCfg declared = by_hand;
  declared.engine = "espeak-ng";
  // False is a stated value, unlike unset, so it is written out and turns the default yes into no.
  declared.downloads_models = false;
  declared.uses_gpu = false;
  const std::string text = dozez::json::write_compact(declared.to_json());
  EXPECT_EQ(text, R"({"cmd":["a"],"cwd":"w","idleSecs":9,"engine":"espeak-ng","downloadsModels":false,"usesGpu":false})");
  auto back = LaneCfg::deserialize(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, declared);
  EXPECT_FALSE(back->fetches_models());
  EXPECT_FALSE(back->holds_gpu_memory());

  // An optional key may be absent, but with a wrong type it fails the lane instead of reading as
  // undeclared.
  auto wrong = LaneCfg::deserialize(R"({"cmd":["a"],"cwd":"w","idleSecs":9,"downloadsModels":"no"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().key, "downloadsModels");
}
