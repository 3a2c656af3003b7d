#pragma once
// A World opened from a real folder for the tests of its settings, voices and avatar, with the
// daemon's event channel at hand, a way to poison its state lock, and a way to make its folder
// unwritable for a while.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "vesk/keys.hpp"
#include "world/open.hpp"
#include "world/support.hpp"

namespace dozez::world {

class SettingsWorldTest : public testing::DataDirTest {
 protected:
  // Opens (or opens again) the Vesk of account 0 from its folder; its tasks sleep on `steady`.
  WorldPtr open_world(std::shared_ptr<runtime::Clock> steady = runtime::steady_clock()) {
    const std::filesystem::path home = vesk_folder(testing::id_at(testing::kPhrase, 0));
    std::filesystem::create_directories(home);
    auto world = open(data(), home, vesk::SecureString(testing::kPhrase), oracle_, 0,
                      WorldContext{events_, rt_.executor(), runtime::system_wall_clock(), std::move(steady)});
    if (!world) throw std::runtime_error(world.error().message());
    return *world;
  }

  // An exception leaves a holder of the state lock: every later operation finds it poisoned.
  static void poison(World& world) {
    try {
      auto state = world.state().lock();
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  }

  // While it lives, a plain file stands where the Vesk's folder was, so nothing can be written
  // there; the folder comes back whole afterwards.
  class FolderReplaced {
   public:
    explicit FolderReplaced(const std::filesystem::path& home)
        : home_(home), kept_(home.string() + ".kept") {
      std::filesystem::rename(home_, kept_);
      testing::write_text(home_, "not a folder");
    }
    ~FolderReplaced() {
      std::filesystem::remove(home_);
      std::filesystem::rename(kept_, home_);
    }

   private:
    std::filesystem::path home_;
    std::filesystem::path kept_;
  };

  std::string settings_text(const World& world) const {
    return testing::read_text(world.home() / "settings.json");
  }

  vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  EventSender events_{64};
};

}  // namespace dozez::world
