/*
 * Tests the registry of tool definitions: their exact text, the shape of their input schemas, and
 * which of them are offered at a level. Each registry row builds a fresh JSON value,
 * offered_defs(level) collects the unlocked ones in registry order, and names() returns views into
 * such a list. The expected name lists and the golden file follow the registry order, so adding or
 * moving a tool means changing them together.
 */
#include "tools/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace dozez::tools {
namespace {

const std::vector<std::string> LEVEL1 = {
    "recall",        "web_search",  "read_url",  "bch_price",      "checkpoint",
    "advance",       "node_status", "who_mined", "explain_tx",     "tx_status",
    "network_stats", "token_info",  "peers",     "address_history"};
// Level 2 adds check_address, sign, verify and post_to_chain to the 14 names of level 1. They
// stand at their registry places rather than at the end, because the comparison is by order as
// well as by content.
const std::vector<std::string> LEVEL2 = {
    "recall",      "web_search", "read_url",       "bch_price", "check_address",
    "sign",        "verify",     "checkpoint",     "advance",   "post_to_chain",
    "node_status", "who_mined",  "explain_tx",     "tx_status", "network_stats",
    "token_info",  "peers",      "address_history"};
// The whole registry of 19; send_bch is the one name that level 2 lacks.
const std::vector<std::string> ALL = {
    "recall",        "web_search",  "read_url",   "bch_price",      "check_address",
    "sign",          "verify",      "checkpoint", "advance",        "post_to_chain",
    "send_bch",      "node_status", "who_mined",  "explain_tx",     "tx_status",
    "network_stats", "token_info",  "peers",      "address_history"};

std::vector<std::string> golden_lines() {
  std::ifstream in(std::string(DOZEZ_TEST_DATA) + "/tools/tool_defs.golden", std::ios::binary);
  // A value-returning function cannot use ASSERT, so a missing file is reported here and an empty
  // list returned; the size check in the caller then stops the test before it indexes into the
  // list.
  EXPECT_TRUE(in) << "golden file missing";
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each definition is written byte for byte as the model must see it: keys in ascending byte
// order, "required" only where a tool has required inputs, exact texts.
TEST(ToolDefinitions, MatchGoldenTextInRegistryOrder) {
  const auto golden = golden_lines();
  // Line i of the golden file belongs to row i of the registry. The sizes must agree first, or
  // golden[i] could read past the end.
  ASSERT_EQ(golden.size(), REGISTRY.size());
  for (std::size_t i = 0; i < REGISTRY.size(); ++i) {
    const ToolDef def = REGISTRY[i].build();
    SCOPED_TRACE(std::string(REGISTRY[i].name));
    EXPECT_EQ(def.dump(), golden[i]);
    EXPECT_EQ(def.at("name").get<std::string>(), REGISTRY[i].name);
  }
}

TEST(ToolDefinitions, ShapeOfSchemas) {
  for (const auto& row : REGISTRY) {
    SCOPED_TRACE(std::string(row.name));
    const ToolDef def = row.build();
    ASSERT_EQ(def.size(), 3u);
    const auto& schema = def.at("input_schema");
    EXPECT_EQ(schema.at("type"), "object");
    ASSERT_TRUE(schema.at("properties").is_object());
    // who_mined has properties but requires none of them, so it is named here beside the tools
    // with no properties at all. For both kinds the "required" key must be absent, not an empty
    // array.
    const bool no_required = schema.at("properties").empty() || row.name == "who_mined";
    EXPECT_EQ(schema.contains("required"), !no_required);
    for (const auto& [key, prop] : schema.at("properties").items()) {
      // These two keys are the numeric inputs; a new integer input under another name must be
      // added here or the string check fails.
      const bool integer = key == "amount_sats" || key == "height";
      EXPECT_EQ(prop.at("type"), integer ? "integer" : "string") << key;
    }
  }
  const auto verify = def_verify();
  EXPECT_EQ(verify.at("input_schema").at("required").dump(),
            R"(["statement","signature","pubkey"])");
  EXPECT_NE(verify.at("description").get<std::string>().find("(a Vesk or any secp256k1 key)"),
            std::string::npos);
}

// Callers may edit a definition they were given. If the builders handed out one shared object, the
// changed description would show up in the next call.
TEST(ToolDefinitions, EachBuildIsANewValue) {
  auto first = def_recall();
  first["description"] = "changed";
  EXPECT_NE(def_recall().at("description"), "changed");
}

struct OfferCase {
  unsigned level;
  const std::vector<std::string>* expected;
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << "level " << c.level; }

class OfferedDefs : public ::testing::TestWithParam<OfferCase> {};

TEST_P(OfferedDefs, UnlockedToolsInRegistryOrder) {
  const auto& c = GetParam();
  const auto defs = offered_defs(static_cast<std::uint8_t>(c.level));
  // The views in got point into defs, so defs must be a named variable that lives until the
  // comparison is done; the strings are copied just for comparing.
  const auto got = names(defs);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), *c.expected);
}

// An empty list for level 0, at namespace scope because the cases keep a pointer to it.
const std::vector<std::string> NONE;
INSTANTIATE_TEST_SUITE_P(LevelBoundaries, OfferedDefs,
                         ::testing::Values(OfferCase{0, &NONE}, OfferCase{1, &LEVEL1},
                                           OfferCase{2, &LEVEL2}, OfferCase{3, &LEVEL2},
                                           OfferCase{4, &LEVEL2}, OfferCase{5, &ALL},
                                           OfferCase{6, &ALL}, OfferCase{255, &ALL}));

// Four values are passed over without an exception: an array, an object with no "name", one whose
// name is the number 7, and null. The names on either side keep their order, so a result may be
// shorter than the input and its positions need not match.
TEST(Names, SkipsValuesWithoutAStringName) {
  std::vector<ToolDef> defs;
  defs.push_back(def_peers());
  defs.push_back(ToolDef::array({1, 2}));
  defs.push_back(ToolDef{{"description", "no name"}});
  defs.push_back(ToolDef{{"name", 7}});
  defs.push_back(nullptr);
  defs.push_back(def_sign());
  const auto got = names(defs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "peers");
  EXPECT_EQ(got[1], "sign");
}

// The names are views into the given definitions, so a temporary list must not compile.
template <class T>
concept NamesAccepts = requires(T&& v) {
  names(std::forward<T>(v));
};
// With T as an lvalue reference, T&& collapses to that reference and stands for a named list. In
// the last assertion T is a plain vector, so the argument is an rvalue, and that call must be
// rejected.
static_assert(NamesAccepts<std::vector<ToolDef>&>);
static_assert(NamesAccepts<const std::vector<ToolDef>&>);
static_assert(!NamesAccepts<std::vector<ToolDef>>);

}  // namespace
}  // namespace dozez::tools
