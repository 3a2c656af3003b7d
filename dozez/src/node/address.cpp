/*
 * Reduces an address to the lower-case text after its prefix, and tests a decoded transaction's
 * outputs against that form.
 */
#include "node/address.hpp"

#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "text/text.hpp"

namespace dozez::node {

namespace {

using json::member;

bool names(const nlohmann::json* address, std::string_view own) {
  return address != nullptr && address->is_string() &&
         normalized_address(address->get_ref<const std::string&>()) == own;
}

}  // namespace

std::string normalized_address(std::string_view address) {
  // "bitcoincash:QPX" and "qpx" both come out as "qpx"; a text that ends in a colon comes out
  // empty.
  if (const auto colon = address.rfind(':'); colon != std::string_view::npos) address.remove_prefix(colon + 1);
  return text::ascii_lower(address);
}

bool pays_address(const nlohmann::json& output, std::string_view own) {
  // An empty `own` would match an address that normalises to nothing, such as "x:".
  if (own.empty()) return false;
  const nlohmann::json* script = member(output, "scriptPubKey");
  if (script == nullptr) return false;
  if (const nlohmann::json* addresses = member(*script, "addresses"); addresses != nullptr && addresses->is_array()) {
    for (const nlohmann::json& a : *addresses) {
      if (names(&a, own)) return true;
    }
  }
  return names(member(*script, "address"), own);
}

}  // namespace dozez::node
