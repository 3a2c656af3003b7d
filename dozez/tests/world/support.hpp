#pragma once
// Shared pieces of the World, boot and mint tests: a data directory inside a temporary folder
// (so the graveyard beside it is temporary too), the chain mode and node configuration set
// through the environment for one test, two bloodlines, and the registry rows of chosen
// accounts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "store/registry.hpp"
#include "support/phrase.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "vault/boot.hpp"
#include "vesk/seed.hpp"

namespace dozez::testing {

inline const std::string& kPhrase = kTestPhrase;
// The BIP-39 vector of entropy 7f7f…7f: a second bloodline.
inline const std::string kOtherPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
    "worth useful legal winner thank year wave sausage worth title";

inline vesk::seed::RecoveryPhrase parsed(const std::string& text) {
  auto phrase = vesk::seed::parse_phrase(text);
  if (!phrase) throw std::runtime_error("test phrase does not parse");
  return std::move(*phrase);
}

inline std::string id_at(const std::string& phrase, std::uint32_t index) {
  return *vault::vesk_id_at(parsed(phrase), index);
}

inline store::VeskEntry row_at(const std::string& phrase, std::uint32_t index,
                               bool legacy = false) {
  return {id_at(phrase, index), index, legacy};
}

// A data directory "data" inside a fresh folder, the simulated chain, and a runtime.
class DataDirTest : public ::testing::Test {
 public:
  // A fixture can run its runtime on fewer threads, to show that nothing holds one up.
  explicit DataDirTest(unsigned runtime_threads = 2) : rt_(runtime_threads) {}

  std::filesystem::path data() const { return root_.path() / "data"; }
  std::filesystem::path vesk_folder(const std::string& id) const { return data() / "vesks" / id; }

  void SetUp() override { std::filesystem::create_directories(data()); }

  void save_rows(const std::vector<store::VeskEntry>& rows) {
    ASSERT_TRUE(store::save_registry(data(), rows));
  }

  // The node mode with bitcoin.conf at `conf` (VESKS_CHAIN unset, so "node" is the default).
  void use_node_mode(const std::filesystem::path& conf) {
    chain_.emplace("VESKS_CHAIN", std::nullopt);
    node_conf_.emplace("VESKS_NODE_CONF", conf.string());
  }
  // The Electrum mode through daemon.json.
  void use_electrum_mode(const std::string& server) {
    chain_.emplace("VESKS_CHAIN", std::nullopt);
    write_text(data() / "daemon.json",
               R"({"chainWindow":{"mode":"electrum","electrumServer":")" + server + R"("}})");
  }
  void write_node_conf(const std::filesystem::path& conf, unsigned short port) {
    write_text(conf,
               "rpcport=" + std::to_string(port) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::run_for(rt_, std::move(task), std::chrono::minutes(1));
  }

  TempDir root_;
  std::optional<ScopedEnv> chain_{std::in_place, "VESKS_CHAIN", std::string("sim")};
  std::optional<ScopedEnv> node_conf_;
  runtime::Runtime rt_;
};

}  // namespace dozez::testing
