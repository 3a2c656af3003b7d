#include "api/vault_routes.hpp"

#include <utility>

#include "api/body.hpp"
#include "api/requests.hpp"
#include "store/keystore_files.hpp"
#include "store/registry.hpp"
#include "vault/boot.hpp"
#include "vault/create_unlock.hpp"
#include "vault/lifecycle.hpp"

namespace dozez::api {

vesk::SecureString take_passphrase(http::Request& req, PassphraseBody& body) {
  vesk::SecureString out(body.passphrase.data(), body.passphrase.size());
  vesk::secure_wipe(body.passphrase.data(), body.passphrase.size());
  vesk::secure_wipe(req.body.data(), req.body.size());
  return out;
}

namespace {

// Creating over registered Vesks whose phrase is gone would boot them under a new phrase.
std::optional<std::string> refuse_orphaning(const fs::path& data_dir) {
  auto rows = store::read_registry(data_dir);
  if (!rows) return std::string(kRegistryUnreadable) + rows.error();
  if (rows->empty()) return std::nullopt;
  if (store::read_legacy_phrase(data_dir)) return std::nullopt;
  return std::string(kOrphanedVesks);
}

}  // namespace

Endpoint post_vault_create(std::shared_ptr<AppState> state, vesk::keystore::KdfParams keystore_kdf) {
  auto handler = [state, keystore_kdf](
                     http::Request& req, PassphraseBody body) -> boost::asio::awaitable<http::Response> {
    vesk::SecureString passphrase = take_passphrase(req, body);
    // The length rule comes before any look at the data directory, and the existing keystore
    // before the registry.
    if (vault::count_characters(passphrase.view()) < vault::kMinPassphraseChars) {
      co_return http::Response::text(400, std::string(vault::kPassphraseTooShort));
    }
    auto lifecycle = co_await vault::lifecycle_mutex(state->data_dir()).lock();
    const fs::path& dir = state->data_dir();
    if (store::keystore_exists(dir)) co_return http::Response::text(400, std::string(vault::kKeystoreExists));
    if (auto refusal = refuse_orphaning(dir)) co_return http::Response::text(400, std::move(*refusal));

    auto opened = co_await vault::create_vault(dir, std::move(passphrase), keystore_kdf);
    if (!opened) co_return http::Response::text(400, std::move(opened.error()));
    auto booted = co_await vault::boot_worlds_locked(state, std::move(opened->phrase),
                                                     std::move(opened->oracle_key));
    if (!booted) co_return http::Response::text(400, std::move(booted.error()));
    co_return http::Response::bare(200);
  };
  return {with_body<PassphraseBody>(std::move(handler)), Input::json};
}

Endpoint post_vault_unlock(std::shared_ptr<AppState> state) {
  auto handler = [state](
                     http::Request& req, PassphraseBody body) -> boost::asio::awaitable<http::Response> {
    vesk::SecureString passphrase = take_passphrase(req, body);
    auto lifecycle = co_await vault::lifecycle_mutex(state->data_dir()).lock();
    // Already open: the keystore is not read and the passphrase not checked.
    if (state->has_worlds()) co_return http::Response::bare(200);
    auto opened = co_await vault::unlock_vault(state->data_dir(), std::move(passphrase));
    if (!opened) co_return http::Response::text(401, std::move(opened.error()));
    auto booted = co_await vault::boot_worlds_locked(state, std::move(opened->phrase),
                                                     std::move(opened->oracle_key));
    if (!booted) co_return http::Response::text(401, std::move(booted.error()));
    co_return http::Response::bare(200);
  };
  return {with_body<PassphraseBody>(std::move(handler)), Input::json};
}

}  // namespace dozez::api
