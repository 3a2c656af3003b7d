// dozez::chain::rpc_reply on the body of a node's JSON-RPC answer, under status 200 and under a
// stopping node's 503. Properties: it never throws; an error text is valid UTF-8 (it reaches the
// API's JSON and the console) and, for a body that is no JSON under 503, one line of what it says;
// a result can be written back by the daemon's JSON writer (valid UTF-8, nesting within its limit).
#include "chain/rpc.hpp"
#include "json/write.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const auto page = dozez::chain::rpc_reply("getblock", body, 503);
  if (!page) {
    FUZZ_CHECK_MSG(dozez::text::is_valid_utf8(page.error()), fuzz::hex_preview({data, size}));
    FUZZ_CHECK_MSG(page.error().find_first_of("\r\n") == std::string::npos, fuzz::hex_preview({data, size}));
  }
  const auto reply = dozez::chain::rpc_reply("getblock", body);
  if (!reply) {
    FUZZ_CHECK_MSG(dozez::text::is_valid_utf8(reply.error()), fuzz::hex_preview({data, size}));
    return 0;
  }
  // The daemon's own writer refuses what it could not write safely (too deep, not UTF-8).
  (void)dozez::json::write_compact(*reply);
  return 0;
}
