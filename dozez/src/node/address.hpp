#pragma once
// Addresses as the node and the Vesks write them compared one way everywhere: the node may list
// an output's address without its "bitcoincash:" prefix or in upper case.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dozez::node {

// The part after the last ':' (the whole text without one), ASCII letters lowered.
std::string normalized_address(std::string_view address);

// Whether a verbose transaction output pays `own` (already normalised, not empty): a text of its
// "scriptPubKey" "addresses" array, or else its "scriptPubKey" "address", normalises to it.
bool pays_address(const nlohmann::json& output, std::string_view own);

}  // namespace dozez::node
