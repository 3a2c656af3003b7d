#pragma once
// The wire rules of the Electrum client that need no socket: the request line, and what one
// reply line means for the pending request.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "text/text.hpp"

namespace dozez::electrum {

// `{"id":…,"jsonrpc":"2.0","method":…,"params":…}` and a line feed; keys in sorted order.
std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// What a line read while waiting for reply `id` means.
struct PassOver {};  // not JSON, a notification, another id: keep reading
struct Answer {
  nlohmann::json result;  // null when the reply has none
};
struct Rejection {
  std::string text;  // the owner-facing sentence
};
using LineMeaning = std::variant<PassOver, Answer, Rejection>;

// `line` must be valid UTF-8 (the reader refuses anything else before this point).
LineMeaning read_reply(std::string_view line, std::uint64_t id);

// How a Rejection's text begins: the server's error message follows.
inline constexpr std::string_view kRejectedPrefix = "The Electrum server rejected the request — ";

// Whether `error`, a request's error text, is the server's own error reply (a Rejection) rather
// than a failure to get an answer at all.
inline bool is_rejection(std::string_view error) { return error.starts_with(kRejectedPrefix); }

// Whether `error`, the error text of a "blockchain.transaction.broadcast" request, is the server's
// node refusing the transaction, as the server relays it ("the transaction was rejected by network
// rules.\n\n{the node's reason}"): a rule it breaks (bad-txns-…, a script verify flag, dust, a
// fee too low, not final), a conflict with the mempool, inputs missing or spent. Every other
// error is no refusal, the transaction may still be taken: the node naming it known already
// ("txn-already-known", "transaction already in block chain"), and the server's own trouble (no
// node, a time-out, a busy server, any text without a reason of the node's).
bool is_transaction_refusal(std::string_view error);

// Whether `error`, the error text of a "blockchain.transaction.get" request, is the server's
// answer that neither its mempool nor its chain holds the transaction ("No such mempool or
// blockchain transaction", "No transaction matching the requested hash was found"). A server
// indexes every transaction, so that answer is its word that there is none. Any other error,
// its own trouble among them, is no such word.
bool says_no_such_transaction(std::string_view error);

// The one UTF-8 check the daemon uses; lines that fail it are refused before read_reply.
using text::is_valid_utf8;

}  // namespace dozez::electrum
