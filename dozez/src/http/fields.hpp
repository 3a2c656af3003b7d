// What the server checks of header fields, apart from the socket: the framing a request declares
// and the fields an answer may carry.
#pragma once

#include "http/message.hpp"

#include <string_view>

namespace dozez::http {

// The last transfer coding of all Transfer-Encoding fields read as one list ("gzip, chunked"
// gives "chunked"); empty when they name none. Only a request whose last coding is chunked has a
// body end the server can find.
std::string_view last_transfer_coding(const Headers& headers);

// A field the server may send as given: a name of visible characters without a colon, and a
// value without a line break or NUL that could split the answer.
bool safe_field(std::string_view name, std::string_view value);

// An answer whose fields could split the response, or whose status is no final one, is a bug of
// ours: it becomes a bare 500 and never goes out as it was.
void guard_fields(Response& res);

}  // namespace dozez::http
