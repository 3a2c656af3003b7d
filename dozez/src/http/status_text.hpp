#pragma once
// Reason phrases of HTTP status codes, for texts that quote a status to the owner.
#include <string>

namespace dozez::http {

// "404 Not Found"; a code without a standard reason phrase reads "599 <unknown status code>".
std::string status_text(long status);

}  // namespace dozez::http
