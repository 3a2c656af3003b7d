// The first Vesk of the tests' phrase, registered in a data folder as a daemon finds it at start.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "store/registry.hpp"
#include "support/phrase.hpp"
#include "support/temp_dir.hpp"
#include "vault/boot.hpp"
#include "vesk/seed.hpp"

namespace dozez::startup::test {

// Account 0 of kTestPhrase: its folder made under `data`, its registry row written and the phrase
// left as seed.phrase, which the vault create seals. Its home.
inline std::filesystem::path registered_test_vesk(const std::filesystem::path& data) {
  const std::string id = *vault::vesk_id_at(*vesk::seed::parse_phrase(dozez::testing::kTestPhrase), 0);
  const std::filesystem::path home = data / "vesks" / id;
  std::filesystem::create_directories(home);
  if (!store::save_registry(data, {{id, 0, false}})) throw std::runtime_error("the registry was not written");
  dozez::testing::write_text(data / "seed.phrase", dozez::testing::kTestPhrase);
  return home;
}

}  // namespace dozez::startup::test
