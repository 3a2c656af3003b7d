#include "vault/handover.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

#include "chain/watch.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/keystore_files.hpp"
#include "vault/keystore_writer.hpp"

namespace dozez::vault {

namespace {

std::string not_placed(const std::error_code& why) {
  return std::string(store::kUnshownKeystoreFile) + " could not take its place as " +
         std::string(store::kKeystoreFile) + " (" + why.message() + ")";
}

// Takes back the keystore this handover put in place, whose words then did not go out. Only ever
// under the lifecycle lock the handover holds, so keystore.vk is that keystore.
void remove_placed_keystore(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::remove(store::keystore_path(data_dir), ec) && ec) {
    console::failure("could not remove the keystore whose words did not go out: " + ec.message());
  }
}

}  // namespace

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

boost::asio::awaitable<std::expected<void, VaultError>> Handover::place(std::shared_ptr<Handover> handover) {
  const fs::path& data_dir = handover->state_->data_dir();
  // Here, not on the blocking pool: a hop there would come between the keystore's place and the
  // answer.
  auto placed = store::place_unshown_keystore(data_dir);
  for (int tries = 1; !placed && tries < kPlaceTries; ++tries) {
    console::failure(not_placed(placed.error()) + " — trying again");
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kPlacePause);
    (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    placed = store::place_unshown_keystore(data_dir);
    if (placed) console::failure(std::string(store::kKeystoreFile) + " took its place at the next try");
  }
  if (placed) {
    handover->placed_ = true;
    co_return std::expected<void, VaultError>{};
  }
  const std::string why = not_placed(placed.error());
  console::failure(why + ", " + std::to_string(kPlaceTries) +
                   " tries — its words are not shown, and nothing sealed or minted under them is kept");
  handover->settled_ = true;
  co_await handover->end(false);
  co_return fail(VaultError::Kind::CouldNotWrite, why);
}

boost::asio::awaitable<void> Handover::settle(std::shared_ptr<Handover> handover, bool delivered) {
  if (handover->settled_) co_return;
  handover->settled_ = true;
  if (!delivered) console::failure(std::string(kNotHandedOver));
  co_await handover->end(delivered);
}

boost::asio::awaitable<void> Handover::end(bool keeping) {
  // The lock goes last, however this ends.
  struct Release {
    Handover& handover;
    ~Release() { handover.lifecycle_.reset(); }
  } release{*this};
  if (keeping) {
    co_await keep();
  } else {
    co_await undo();
  }
}

boost::asio::awaitable<void> Handover::keep() {
  const fs::path& data_dir = state_->data_dir();
  co_await runtime::run_blocking([&] {
    // The keystore's place outlives a power cut: the owner holds the words now.
    store::sync_data_folder(data_dir);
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
  // The keystore first: a daemon that ends part way leaves only what the next start removes.
  if (placed_) {
    remove_placed_keystore(state_->data_dir());
  } else {
    remove_unshown_keystore(state_->data_dir());
  }
  if (made_.undo_files) made_.undo_files();
}

boost::asio::awaitable<void> Handover::undo() {
  const world::WorldPtr world = unload();
  if (world) co_await chain::end_watch(*world->chain());
  co_await runtime::run_blocking([&] { undo_files(); });
}

}  // namespace dozez::vault
