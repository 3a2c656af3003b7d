/*
 * Reads a request's JSON body or query string into a record and turns the first fault into a
 * Refusal. The record is filled in place through its json::Target, so an empty result means that
 * the caller's own object now holds the input. Bodies and queries share the field descriptions,
 * but a query is matched here pair by pair.
 */
#include "api/body.hpp"

#include <vector>

#include "runtime/blocking.hpp"
#include "text/text.hpp"

namespace dozez::api::body_detail {

Refusal refusal_of(json::ReadError error) {
  if (error.fault == json::Fault::syntax) return Refusal{400, std::string(kParseRefusal) + error.message};
  return Refusal{422, std::string(kShapeRefusal) + error.message};
}

boost::asio::awaitable<std::optional<Refusal>> read_record_async(std::string_view body, json::Target record,
                                                                 bool wipe) {
  std::optional<json::ReadError> error;
  // The limit is inclusive: 65536 bytes are still read on the calling thread, 65537 go to the
  // pool.
  if (body.size() <= kInlineBodyBytes) {
    error = json::read_into(body, record, kBodyReading, wipe);
  } else {
    error = co_await runtime::run_blocking([&] { return json::read_into(body, record, kBodyReading, wipe); });
  }
  if (!error) co_return std::nullopt;
  co_return refusal_of(std::move(*error));
}

std::optional<Refusal> read_query_into(std::string_view query, json::Target record) {
  const auto refuse = [](std::string reason) { return Refusal{400, std::string(kQueryRefusal) + reason}; };
  const std::vector<json::Field> fields = json::fields_of(record);
  // One flag per field, at the same index as in `fields`. With "txid=a&txid=b" the first pair sets
  // the flag and the second is refused as a duplicate.
  std::vector<bool> seen(fields.size(), false);
  for (auto& [key, value] : http::parse_query(query)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].key) continue;
      if (seen[i]) return refuse("duplicate field `" + key + "`");
      if (!text::is_valid_utf8(value)) return refuse("invalid UTF-8 in field `" + key + "`");
      if (auto reason = json::read_text(fields[i].target, value)) return refuse(key + ": " + *reason);
      seen[i] = true;
      break;
    }
  }
  // Runs after all pairs, so a bad value is reported before a missing field; of several missing
  // ones, the first in the record's order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == json::Presence::required)
      return refuse("missing field `" + std::string(fields[i].key) + "`");
  }
  return std::nullopt;
}

}  // namespace dozez::api::body_detail
