#pragma once
// The owner-facing catalogue of a Vesk's tools: the registry grouped into four domains, each tool
// with its activity label, one-sentence summary and whether the Vesk holds it at its level.
// Pure and constant: any task may call these without locks.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dozez::tools {

enum class ToolDomain : std::uint8_t { SelfMemory, NodeChain, Web, OnChainActs };

// The fixed order of the catalogue's groups.
inline constexpr std::array<ToolDomain, 4> CATALOGUE_ORDER{
    ToolDomain::SelfMemory, ToolDomain::NodeChain, ToolDomain::Web, ToolDomain::OnChainActs};

// "Self & Memory", "Node & Chain", "The Web", "On-Chain Acts".
std::string_view domain_name(ToolDomain domain);

// The domain of a tool by its exact (case-sensitive) name; an unknown name is "Self & Memory".
ToolDomain domain_of(std::string_view tool_name);
bool in_domain(std::string_view tool_name, ToolDomain domain);

// The short phrase the owner sees while a tool runs; "working" for any name not in the registry.
std::string_view activity_label(std::string_view tool_name);

// The first sentence of a description: white space (the Unicode White_Space property) collapsed
// to single spaces, then cut after the first full stop that is followed by a space.
std::string summary(std::string_view description);

struct ToolsetEntry {
  std::string name;
  std::string label;
  std::string summary;
  std::uint8_t minLevel = 0;
  bool dangerous = false;
  bool held = false;
};

struct ToolsetDomain {
  std::string domain;
  std::uint64_t held = 0;
  std::uint64_t total = 0;
  std::vector<ToolsetEntry> tools;
};

// The entries of one domain, in registry order, with `held` decided by `level`.
std::vector<ToolsetEntry> domain_entries(ToolDomain domain, std::uint8_t level);

// The four domains in catalogue order, built afresh on every call.
std::vector<ToolsetDomain> toolset(std::uint8_t level);

}  // namespace dozez::tools
