/*
 * Tests how tool definitions become the catalogue shown to a reader. The first sentence of a
 * description becomes the summary, a tool's name gives its activity label and its domain, and
 * toolset(level) joins these into four domains with held and total counts. The last test turns
 * such a result into JSON and compares the text. The tests share no state, but several of them pin
 * the order of domains and tools, so moving one tool in the catalogue can fail more than one test.
 */
#include "tools/catalogue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "tools/catalogue_json.hpp"
#include "tools/registry.hpp"

namespace dozez::tools {
namespace {

std::string description_of(ToolDef def) { return def.at("description").get<std::string>(); }

// The text is taken from the built definition, so rewording the first sentence of one of these
// descriptions fails here. The price text shows that brackets, commas and "24-hour" do not end a
// sentence, and the peers text that a multi-byte dash comes through whole.
TEST(Summary, FirstSentenceOfRealDescriptions) {
  EXPECT_EQ(summary(description_of(def_send_bch())),
            "Send BCH from your operating balance to an address.");
  EXPECT_EQ(summary(description_of(def_bch_price())),
            "Check the current market price of Bitcoin Cash (USD), with its 24-hour change and "
            "market cap.");
  EXPECT_EQ(summary(description_of(def_peers())),
            "See who your host node is connected to — peer count, their software versions, and "
            "average ping.");
}

struct SummaryCase {
  const char* input;
  const char* expected;
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of
// SummaryCase. Going through std::string prints the input quoted and with escapes, which keeps
// tabs and line ends readable in a failure; the input must not be null.
void PrintTo(const SummaryCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.input));
}

class SummaryText : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryText, CollapsesAndCuts) { EXPECT_EQ(summary(GetParam().input), GetParam().expected); }

// Two rules meet in these rows: runs of white space shrink to one space with none left at the
// ends, and the text is cut after the first full stop that has white space or the end behind it.
// In "Costs 1.5 BCH today. Then more." the stop in "1.5" is followed by a digit, so the cut comes
// after "today."; in "(like this.)" a bracket follows, so the text goes on. Without such a stop
// the whole text is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryText,
    ::testing::Values(SummaryCase{"", ""}, SummaryCase{" \t\r\n ", ""},
                      SummaryCase{"no  full\tstop here", "no full stop here"},
                      SummaryCase{"Ends with a stop.", "Ends with a stop."},
                      SummaryCase{"First line.\nSecond line. Third.", "First line."},
                      SummaryCase{"First line.\r\n\r\nSecond", "First line."},
                      SummaryCase{"Costs 1.5 BCH today. Then more.", "Costs 1.5 BCH today."},
                      SummaryCase{"Dots.inside (like this.) and \"quoted.\" stay. Cut",
                                  "Dots.inside (like this.) "
                                  "and \"quoted.\" stay."},
                      SummaryCase{"  Two   words. rest", "Two words."},
                      SummaryCase{"Trailing space at end. ", "Trailing space at end."},
                      // Bytes that are not UTF-8 are kept and never count as white space.
                      SummaryCase{"bad\xff byte\xc2. x", "bad\xff byte\xc2."},
                      // U+200B ZERO WIDTH SPACE lacks the White_Space property.
                      SummaryCase{"zero\xe2\x80\x8bwidth. x", "zero\xe2\x80\x8bwidth."}));

TEST(Summary, EveryUnicodeWhiteSpaceSeparates) {
  const std::array<const char*, 25> spaces = {"\t",           "\n",           "\v",
                                              "\f",           "\r",           " ",
                                              "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                              "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                              "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                              "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                              "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                              "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                              "\xe3\x80\x80"};
  for (const char* ws : spaces) {
    // One separator is tried in every place that matters: leading, doubled between words, and
    // after the stop. A space gives " a  b. next", which must become "a b."; a separator that was
    // not recognised would stay in the result or hide the end of the sentence.
    const std::string text = std::string(ws) + "a" + ws + ws + "b." + ws + "next";
    EXPECT_EQ(summary(text), "a b.") << "separator bytes: " << ::testing::PrintToString(ws);
  }
}

// The lookup is exact. "Recall" differs in case and "recall " has a trailing space, so both get
// the fallback "working", as the empty name does.
TEST(ActivityLabel, KnownAndUnknownNames) {
  // The size must match the rows. One row too many does not compile, while one too few leaves a
  // pair of null pointers that the loop would pass on as a name and a label.
  const std::array<std::pair<const char*, const char*>, 22> cases = {{
      {"recall", "searching my memory"},
      {"web_search", "searching the web"},
      {"read_url", "reading a page"},
      {"bch_price", "checking the price"},
      {"check_address", "checking the chain"},
      {"sign", "signing"},
      {"verify", "verifying"},
      {"checkpoint", "anchoring my memory"},
      {"advance", "claiming my growth"},
      {"post_to_chain", "posting on-chain"},
      {"send_bch", "preparing a payment"},
      {"node_status", "reading the node"},
      {"who_mined", "checking who mined it"},
      {"explain_tx", "decoding a transaction"},
      {"tx_status", "checking a transaction"},
      {"network_stats", "reading the network"},
      {"token_info", "inspecting a token"},
      {"peers", "checking my peers"},
      {"address_history", "reading an address"},
      {"Recall", "working"},
      {"", "working"},
      {"recall ", "working"},
  }};
  for (const auto& [name, label] : cases) EXPECT_EQ(activity_label(name), label) << name;
}

// An unknown name is not an error; it falls into Self & Memory. Case counts here too: "Send_bch"
// is unknown and lands there, while "send_bch" is found among the on-chain acts.
TEST(Domains, UnknownNamesBelongToSelfAndMemory) {
  EXPECT_TRUE(in_domain("no_such_tool", ToolDomain::SelfMemory));
  EXPECT_FALSE(in_domain("no_such_tool", ToolDomain::NodeChain));
  EXPECT_TRUE(in_domain("Send_bch", ToolDomain::SelfMemory));
  EXPECT_TRUE(in_domain("send_bch", ToolDomain::OnChainActs));
}

std::vector<std::string> entry_names(const ToolsetDomain& d) {
  std::vector<std::string> out;
  for (const auto& e : d.tools) out.push_back(e.name);
  return out;
}

TEST(Toolset, DomainsInCatalogueOrderWithTheirTools) {
  // Level 1 already lists all 19 tools (5 + 9 + 3 + 2), locked ones included; the level changes
  // the held marks and counts, not the list.
  const auto cat = toolset(1);
  ASSERT_EQ(cat.size(), 4u);
  EXPECT_EQ(cat[0].domain, "Self & Memory");
  EXPECT_EQ(cat[1].domain, "Node & Chain");
  EXPECT_EQ(cat[2].domain, "The Web");
  EXPECT_EQ(cat[3].domain, "On-Chain Acts");
  EXPECT_EQ(entry_names(cat[0]),
            (std::vector<std::string>{"recall", "sign", "verify", "checkpoint", "advance"}));
  EXPECT_EQ(entry_names(cat[1]),
            (std::vector<std::string>{"check_address", "node_status", "who_mined", "explain_tx",
                                      "tx_status", "network_stats", "token_info", "peers",
                                      "address_history"}));
  EXPECT_EQ(entry_names(cat[2]), (std::vector<std::string>{"web_search", "read_url", "bch_price"}));
  EXPECT_EQ(entry_names(cat[3]), (std::vector<std::string>{"post_to_chain", "send_bch"}));

  // Two dangerous entries are expected, both inside On-Chain Acts. That domain has two tools, so
  // together the checks say that each of them carries the flag.
  std::size_t dangerous = 0;
  for (const auto& d : cat) {
    for (const auto& e : d.tools) {
      EXPECT_EQ(e.label, activity_label(e.name));
      EXPECT_FALSE(e.summary.empty()) << e.name;
      if (e.dangerous) {
        ++dangerous;
        EXPECT_EQ(d.domain, "On-Chain Acts") << e.name;
      }
    }
  }
  EXPECT_EQ(dangerous, 2u);
}

struct HeldCase {
  unsigned level;
  // Held counts in the order toolset() returns the domains: self, node, web, on-chain.
  std::array<std::uint64_t, 4> held;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << "level " << c.level; }

class ToolsetHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(ToolsetHeld, CountsFollowTheLevel) {
  const auto& c = GetParam();
  // The level is kept as unsigned so that a failure prints a number; a std::uint8_t would be
  // streamed as a character. 255 is the largest value that survives this cast.
  const auto cat = toolset(static_cast<std::uint8_t>(c.level));
  const std::array<std::uint64_t, 4> totals = {5, 9, 3, 2};
  ASSERT_EQ(cat.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cat[i].domain);
    EXPECT_EQ(cat[i].held, c.held[i]);
    EXPECT_EQ(cat[i].total, totals[i]);
    ASSERT_EQ(cat[i].tools.size(), totals[i]);
    // The bound is inclusive: a tool with minLevel 2 is held at level 2.
    for (const auto& e : cat[i].tools) EXPECT_EQ(e.held, c.level >= e.minLevel) << e.name;
  }
}

// The levels sit on both sides of each unlock. At 1, sign and verify are missing from the first
// domain (3 of 5) and check_address from the second (8 of 9). Level 2 adds these and
// post_to_chain. Level 4 changes nothing, and 5 adds send_bch.
INSTANTIATE_TEST_SUITE_P(LevelBoundaries, ToolsetHeld,
                         ::testing::Values(HeldCase{0, {0, 0, 0, 0}}, HeldCase{1, {3, 8, 3, 0}},
                                           HeldCase{2, {5, 9, 3, 1}}, HeldCase{4, {5, 9, 3, 1}},
                                           HeldCase{5, {5, 9, 3, 2}}, HeldCase{255, {5, 9, 3, 2}}));

TEST(Toolset, CheckAddressIsTheOneNodeToolHeldFromLevelTwo) {
  const auto cat = toolset(1);
  const auto& node = cat[1].tools;
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(node[0].name, "check_address");
  EXPECT_EQ(node[0].minLevel, 2);
  EXPECT_FALSE(node[0].held);
  // Starts at 1 because entry 0 is the locked check_address; the other eight must be held at level
  // 1.
  for (std::size_t i = 1; i < node.size(); ++i) EXPECT_TRUE(node[i].held) << node[i].name;
}

TEST(ToolsetJson, RecordsKeepFieldOrder) {
  const auto cat = toolset(2);
  // ordered_json keeps keys in the order they were inserted. The default json type sorts them, so
  // "dangerous" would come before "label" and the text below would not match. At level 2
  // post_to_chain is held and send_bch, from level 5, is not, hence "held":1 of 2.
  const nlohmann::ordered_json acts = cat[3];
  EXPECT_EQ(acts.dump(),
            R"({"domain":"On-Chain Acts","held":1,"total":2,"tools":[)"
            R"({"name":"post_to_chain","label":"posting on-chain","summary":"Write a short public )"
            R"(statement permanently on-chain as an OP_RETURN — a signed, timestamped message )"
            R"(anyone can read and verify came from your transaction.","minLevel":2,)"
            R"("dangerous":true,"held":true},)"
            R"({"name":"send_bch","label":"preparing a payment","summary":"Send BCH from your )"
            R"(operating balance to an address.","minLevel":5,"dangerous":true,"held":false}]})");

  const nlohmann::ordered_json all = cat;
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 4u);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the tool records
  // after it are not compared.
  EXPECT_EQ(all[0].dump().rfind(R"({"domain":"Self & Memory","held":5,"total":5,"tools":[)", 0),
            0u);
}

}  // namespace
}  // namespace dozez::tools
