#include "vault/handover.hpp"

#include <exception>
#include <utility>

#include "chain/watch.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/keystore_files.hpp"
#include "vault/keystore_writer.hpp"

namespace dozez::vault {

Handover::Handover(std::shared_ptr<AppState> state, runtime::AsyncMutex::Guard lifecycle, Made made)
    : state_(std::move(state)), lifecycle_(std::move(lifecycle)), made_(std::move(made)) {}

Handover::~Handover() {
  if (settled_) return;
  try {
    console::failure(std::string(kNotHandedOver));
    (void)unload();
    undo_files();
  } catch (...) {
    // Whatever stays is taken away at the next start.
  }
}

boost::asio::awaitable<void> Handover::settle(std::shared_ptr<Handover> handover, bool delivered) {
  if (handover->settled_) co_return;
  handover->settled_ = true;
  // The lock goes last, however this ends.
  struct Release {
    Handover& handover;
    ~Release() { handover.lifecycle_.reset(); }
  } release{*handover};
  if (delivered) {
    co_await handover->keep();
  } else {
    console::failure(std::string(kNotHandedOver));
    co_await handover->undo();
  }
}

boost::asio::awaitable<void> Handover::keep() {
  const std::filesystem::path& data_dir = state_->data_dir();
  co_await runtime::run_blocking([&] {
    if (auto kept = store::keep_unshown_keystore(data_dir); !kept) {
      // The owner holds the words: the vault stays open under them until the daemon stops, and
      // the next start removes what did not take its place.
      console::failure("the new keystore could not take its place as keystore.vk (" + kept.error().message() +
                       "): write the words you were shown to seed.phrase before the daemon stops, to keep them");
    }
    if (made_.keep_files) made_.keep_files();
  });
  if (made_.kept) made_.kept();
}

std::shared_ptr<world::World> Handover::unload() {
  world::WorldPtr world;
  if (made_.newborn) {
    world = state_->find_world(*made_.newborn);
    // Retired first: nothing the World still does writes its folder once it is being taken away.
    if (world) world->retired().store(true);
    (void)state_->remove_world(*made_.newborn);
  }
  state_->forget_phrase();
  return world;
}

void Handover::undo_files() {
  if (made_.undo_files) made_.undo_files();
  remove_unshown_keystore(state_->data_dir());
}

boost::asio::awaitable<void> Handover::undo() {
  const world::WorldPtr world = unload();
  if (world) co_await chain::end_watch(*world->chain());
  co_await runtime::run_blocking([&] { undo_files(); });
}

}  // namespace dozez::vault
