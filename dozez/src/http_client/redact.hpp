#pragma once
// What the client learns of a request's address before sending it, and how it keeps the
// request's credentials out of every error text. Internal to the client.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/client.hpp"

namespace dozez::http_client::detail {

struct UrlFacts {
  bool loopback = false;  // the host names this machine
  std::optional<std::string> password;
};

// Nothing is known of an address libcurl cannot parse: it is then no loopback address.
UrlFacts url_facts(const std::string& url);

// The texts an error message must not show, longest first so that a secret holding another is
// hidden whole: the request's own list, the basic-auth and URL passwords, and the values of
// headers named like credentials (with the token of "Bearer <token>" on its own).
class Redactor {
 public:
  Redactor(const ClientRequest& request, const UrlFacts& facts);

  // `text` with every secret replaced by "***".
  std::string operator()(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace dozez::http_client::detail
