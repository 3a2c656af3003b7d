#pragma once
// The API with Vesks loaded the way the vault's unlock loads them: each opened with world::open
// from its own folder under the data directory (account n of the test phrase), on the daemon's
// event channel, then stored in the shared state. Their state is then set through their lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "api/api_fixture.hpp"
#include "vesk/keys.hpp"
#include "world/open.hpp"
#include "world/world.hpp"

namespace dozez::api::test {

class VeskApiTest : public ApiTest {
 protected:
  // Opens the Vesk of `account` from its folder (created when missing) and loads it.
  world::WorldPtr load_vesk(std::uint32_t account = 0) {
    const std::string id = testing::id_at(testing::kPhrase, account);
    const std::filesystem::path home = vesk_folder(id);
    std::filesystem::create_directories(home);
    auto opened = world::open(data(), home, vesk::SecureString(testing::kPhrase), oracle_, account,
                              world::WorldContext{state_->events(), rt_.executor()});
    if (!opened) throw std::runtime_error(opened.error().message());
    state_->insert_world(*opened);
    return *opened;
  }

  static std::string vesk_path(const std::string& id, const std::string& tail) {
    return "/v1/vesks/" + id + "/" + tail;
  }

  Reply send(const std::string& method, const std::string& path, const std::string& body = {}) {
    if (body.empty() && method != "PUT" && method != "POST") return connect().request(method, path);
    return connect().request(method, path, {{"Content-Type", "application/json"}}, body);
  }

  vesk::SecretKey oracle_ = vesk::SecretKey::generate();
};

}  // namespace dozez::api::test
