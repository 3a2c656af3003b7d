#pragma once
// The fixed list of tools a Vesk's mind may call, each tool's definition, and which of them a
// Vesk is offered at its level. Pure and constant: any task may call these without locks.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/tool_def.hpp"

namespace dozez::tools {

// Each builder returns a newly built definition owned by the caller; nothing is cached.
ToolDef def_recall();
ToolDef def_web_search();
ToolDef def_read_url();
ToolDef def_bch_price();
ToolDef def_check_address();
ToolDef def_sign();
ToolDef def_verify();
ToolDef def_checkpoint();
ToolDef def_advance();
ToolDef def_post_to_chain();
ToolDef def_send_bch();
ToolDef def_node_status();
ToolDef def_who_mined();
ToolDef def_explain_tx();
ToolDef def_tx_status();
ToolDef def_network_stats();
ToolDef def_token_info();
ToolDef def_peers();
ToolDef def_address_history();

struct ToolSpec {
  std::string_view name;
  ToolDef (*build)();
  std::uint8_t min_level;
};

// Row order is the order tools are offered to the mind, named in its prompt and listed within each
// catalogue group; no other order is used anywhere.
inline constexpr std::array<ToolSpec, 19> REGISTRY{{
    {"recall", &def_recall, 1},
    {"web_search", &def_web_search, 1},
    {"read_url", &def_read_url, 1},
    {"bch_price", &def_bch_price, 1},
    {"check_address", &def_check_address, 2},
    {"sign", &def_sign, 2},
    {"verify", &def_verify, 2},
    {"checkpoint", &def_checkpoint, 1},
    {"advance", &def_advance, 1},
    {"post_to_chain", &def_post_to_chain, 2},
    {"send_bch", &def_send_bch, 5},
    {"node_status", &def_node_status, 1},
    {"who_mined", &def_who_mined, 1},
    {"explain_tx", &def_explain_tx, 1},
    {"tx_status", &def_tx_status, 1},
    {"network_stats", &def_network_stats, 1},
    {"token_info", &def_token_info, 1},
    {"peers", &def_peers, 1},
    {"address_history", &def_address_history, 1},
}};

// The definitions of the tools that `level` unlocks (level >= min_level), in registry order.
// This is the only level gate: the executor runs whatever name a call carries.
std::vector<ToolDef> offered_defs(std::uint8_t level);

// The "name" of each definition, in order; values without a string "name" are skipped. The views
// point into `defs`, so a temporary list is refused at compile time.
std::vector<std::string_view> names(const std::vector<ToolDef>& defs);
std::vector<std::string_view> names(std::vector<ToolDef>&& defs) = delete;

}  // namespace dozez::tools
