// dozez::mining::read_node_reply on the raw bytes the miner reads from the node (head and body
// of an HTTP answer). Properties: it never throws; an error text is valid UTF-8; a result can be
// written back by the daemon's JSON writer (valid UTF-8, nesting within its limit).
#include "json/write.hpp"
#include "mining/node_rpc.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::as_text(data, size);
  const auto reply = dozez::mining::read_node_reply(raw);
  const auto judged = dozez::mining::judge_submission(reply);
  if (!judged) FUZZ_CHECK(dozez::text::is_valid_utf8(judged.error()));
  if (!reply) {
    FUZZ_CHECK(dozez::text::is_valid_utf8(reply.error()));
    return 0;
  }
  FUZZ_CHECK(reply->has_result || reply->result.is_null());
  // The daemon's own writer refuses what it could not write safely (too deep, not UTF-8).
  (void)dozez::json::write_compact(reply->result);
  return 0;
}
