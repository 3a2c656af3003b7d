/*
 * Joins three constant tables into the list of tools an owner can browse: the registry gives
 * names, definitions and level thresholds, LABELS the phrase for a running tool, and DOMAINS the
 * group. toolset walks the groups in catalogue order and calls domain_entries, which filters the
 * registry by domain and turns matching rows into entries through build_entry. The tables are
 * joined by exact tool name alone, so a renamed tool has to be changed in each of them.
 */
#include "tools/catalogue.hpp"

#include <utility>

#include "text/text.hpp"
#include "tools/registry.hpp"

namespace dozez::tools {
namespace {

struct NamedText {
  std::string_view name;
  std::string_view text;
};

// Adding a row means raising the 19: too many rows fail to compile, while too few leave trailing
// entries with an empty name.
constexpr std::array<NamedText, 19> LABELS{{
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
}};

struct NamedDomain {
  std::string_view name;
  ToolDomain domain;
};

// Tools outside this table fall into "Self & Memory".
constexpr std::array<NamedDomain, 14> DOMAINS{{
    {"check_address", ToolDomain::NodeChain},
    {"node_status", ToolDomain::NodeChain},
    {"who_mined", ToolDomain::NodeChain},
    {"explain_tx", ToolDomain::NodeChain},
    {"tx_status", ToolDomain::NodeChain},
    {"network_stats", ToolDomain::NodeChain},
    {"token_info", ToolDomain::NodeChain},
    {"peers", ToolDomain::NodeChain},
    {"address_history", ToolDomain::NodeChain},
    {"web_search", ToolDomain::Web},
    {"read_url", ToolDomain::Web},
    {"bch_price", ToolDomain::Web},
    {"post_to_chain", ToolDomain::OnChainActs},
    {"send_bch", ToolDomain::OnChainActs},
}};

// Names the same two tools as the OnChainActs rows of DOMAINS, but as a separate list, so a new
// tool of that kind has to be added in both.
bool is_dangerous(std::string_view tool_name) {
  return tool_name == "post_to_chain" || tool_name == "send_bch";
}

ToolsetEntry build_entry(const ToolSpec& row, std::uint8_t level) {
  ToolsetEntry e;
  // Kept in a named local because `it` below points into it.
  const ToolDef def = row.build();
  if (def.is_object()) {
    auto it = def.find("description");
    if (it != def.end() && it->is_string()) e.summary = summary(it->get_ref<const std::string&>());
  }
  e.name = std::string(row.name);
  e.label = std::string(activity_label(row.name));
  e.minLevel = row.min_level;
  e.dangerous = is_dangerous(row.name);
  // The same comparison as in offered_defs, so a tool shown as held is also one that is offered.
  e.held = level >= row.min_level;
  return e;
}

}  // namespace

std::string_view domain_name(ToolDomain domain) {
  switch (domain) {
    case ToolDomain::SelfMemory:
      return "Self & Memory";
    case ToolDomain::NodeChain:
      return "Node & Chain";
    case ToolDomain::Web:
      return "The Web";
    case ToolDomain::OnChainActs:
      return "On-Chain Acts";
  }
  return "Self & Memory";
}

ToolDomain domain_of(std::string_view tool_name) {
  for (const auto& d : DOMAINS) {
    if (d.name == tool_name) return d.domain;
  }
  return ToolDomain::SelfMemory;
}

bool in_domain(std::string_view tool_name, ToolDomain domain) {
  return domain_of(tool_name) == domain;
}

std::string_view activity_label(std::string_view tool_name) {
  for (const auto& l : LABELS) {
    if (l.name == tool_name) return l.text;
  }
  return "working";
}

std::string summary(std::string_view description) {
  std::string joined = text::collapse_white_space(description);
  // The joined text starts with no white space and a cut ends on the full stop, so there is
  // nothing left to trim.
  const auto stop = joined.find(". ");
  // Keeps the full stop and drops the space: in "Signs it. Costs a fee." the match is at 8, so 9
  // characters stay. Text without ". " is kept whole.
  if (stop != std::string::npos) joined.resize(stop + 1);
  return joined;
}

std::vector<ToolsetEntry> domain_entries(ToolDomain domain, std::uint8_t level) {
  std::vector<ToolsetEntry> out;
  for (const auto& row : REGISTRY) {
    if (in_domain(row.name, domain)) out.push_back(build_entry(row, level));
  }
  return out;
}

std::vector<ToolsetDomain> toolset(std::uint8_t level) {
  std::vector<ToolsetDomain> out;
  out.reserve(CATALOGUE_ORDER.size());
  for (const auto domain : CATALOGUE_ORDER) {
    ToolsetDomain d;
    d.domain = std::string(domain_name(domain));
    d.tools = domain_entries(domain, level);
    d.total = d.tools.size();
    // Tools above the level are still listed, so total covers the whole group. At level 2
    // "On-Chain Acts" has held 1 of 2: post_to_chain needs 2 and send_bch needs 5.
    for (const auto& e : d.tools) d.held += e.held ? 1 : 0;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace dozez::tools
