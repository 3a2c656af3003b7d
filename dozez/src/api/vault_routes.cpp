#include "api/vault_routes.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <utility>

#include "api/answer.hpp"
#include "api/body.hpp"
#include "api/requests.hpp"
#include "vault/create_unlock.hpp"

namespace dozez::api {

http::Response handing_over(http::Response answer, std::shared_ptr<vault::Handover> handover) {
  if (!handover) return answer;
  // A refusal that stands for the words (the answer had no JSON form) does not show them either.
  const bool shows = answer.status == 200;
  answer.on_sent = [handover = std::move(handover), shows](bool written) {
    return vault::Handover::settle(handover, written && shows);
  };
  return answer;
}

vesk::SecureString take_passphrase(http::Request& req, PassphraseBody& body) {
  vesk::SecureString out(body.passphrase.data(), body.passphrase.size());
  vesk::secure_wipe(body.passphrase.data(), body.passphrase.size());
  vesk::secure_wipe(req.body.data(), req.body.size());
  return out;
}

namespace {

enum class VaultRoute { create, unlock };

// The one table of the vault routes: every refusal of create is a 400 and every refusal of
// unlock a 401, whatever the error, with its message as plain text; success is a bare 200, or
// for a create that drew a new phrase 200 {"seed": its words}.
template <class Done>
http::Response vault_answer(VaultRoute route, const std::expected<Done, vault::VaultError>& done) {
  if (!done) return http::Response::text(route == VaultRoute::create ? 400 : 401, done.error().message());
  if constexpr (std::is_same_v<Done, vault::Created>) {
    if (!done->drawn_words.empty()) return handing_over(json_answer(nlohmann::json{{"seed", done->drawn_words}}), done->handover);
  }
  return http::Response::bare(200);
}

}  // namespace

Endpoint post_vault_create(std::shared_ptr<AppState> state, vesk::keystore::KdfParams keystore_kdf,
                           vault::CreateProbe probe) {
  auto handler = [state, keystore_kdf, probe](
                     http::Request& req, PassphraseBody body) -> boost::asio::awaitable<http::Response> {
    auto done = co_await vault::create(state, take_passphrase(req, body), keystore_kdf, probe);
    co_return vault_answer(VaultRoute::create, done);
  };
  return {with_body<PassphraseBody>(std::move(handler)), Input::json};
}

Endpoint post_vault_unlock(std::shared_ptr<AppState> state) {
  auto handler = [state](
                     http::Request& req, PassphraseBody body) -> boost::asio::awaitable<http::Response> {
    auto done = co_await vault::unlock(state, take_passphrase(req, body));
    co_return vault_answer(VaultRoute::unlock, done);
  };
  return {with_body<PassphraseBody>(std::move(handler)), Input::json};
}

}  // namespace dozez::api
