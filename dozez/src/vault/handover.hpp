#pragma once
// Handing over a recovery phrase that a create or a first mint drew. Its words are shown once, in
// the request's answer, and nowhere else, so nothing may stay under them unless that answer went
// out, and nothing of what did go out may be discarded. Until the answer is about to be written,
// the keystore waits as keystore.vk.unshown; it takes its place as keystore.vk last thing before
// the answer is handed to the server (place), with nothing that waits in between, so that no word
// leaves before the keystore has its place. The data directory's lifecycle lock stays held (no
// create, unlock, mint or melt comes between) until the server knows whether the answer was
// written whole, and what the request set up meanwhile (the phrase held, a newborn's World
// loaded, its files) waits with it. Written, all is kept; not written (the client closed or reset
// its connection first, a write failed), everything is undone, the keystore taken back, and the
// vault is as before the request, in "setup", so that the next create or mint draws a new phrase
// and shows it. A daemon that ends before the keystore took its place leaves the unshown keystore
// and the newborn's marked folder, which the next start removes (store::reconcile); one that ends
// after it leaves a vault that opens under the passphrase.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "runtime/async_mutex.hpp"
#include "vault/error.hpp"

namespace dozez::vault {

class Handover {
 public:
  // What the request set up besides the keystore and the held phrase.
  struct Made {
    // The id of the newborn whose World the request loaded: retired and unloaded by the undo.
    std::optional<std::string> newborn;
    // File work, on the blocking pool: once the keystore took its place, and to take away what the
    // request wrote. Either may be empty.
    std::function<void()> keep_files;
    std::function<void()> undo_files;
    // Once the words were shown, after the files (the pre-birth conversation is spent).
    std::function<void()> kept;
  };

  Handover(std::shared_ptr<AppState> state, runtime::AsyncMutex::Guard lifecycle, Made made);
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  // Never settled (the answer was dropped unsent): undone here, as far as it can be without
  // waiting.
  ~Handover();

  // Puts keystore.vk.unshown in its place as keystore.vk: called by the request as its last step,
  // after which the answer showing the words goes to the server without a wait. The rename is one
  // metadata call, made on the calling thread. A refused rename is said on the console and tried
  // again (kPlaceTries in all, kPlacePause apart); refused still, it is said, everything is undone
  // and settled, and CouldNotWrite is returned: the words are not to be shown.
  static boost::asio::awaitable<std::expected<void, VaultError>> place(std::shared_ptr<Handover> handover);

  // Settles it once, as the answer went out or did not, and lets the lifecycle lock go. Not
  // delivered, it says so on the console: why, never the words.
  static boost::asio::awaitable<void> settle(std::shared_ptr<Handover> handover, bool delivered);

 private:
  // Keeps or undoes, then lets the lifecycle lock go.
  boost::asio::awaitable<void> end(bool keeping);
  boost::asio::awaitable<void> keep();
  boost::asio::awaitable<void> undo();
  // The undo's steps that need no wait: retire and unload the newborn, drop the phrase.
  std::shared_ptr<world::World> unload();
  void undo_files();

  std::shared_ptr<AppState> state_;
  std::optional<runtime::AsyncMutex::Guard> lifecycle_;
  Made made_;
  bool placed_ = false;  // the keystore is keystore.vk now
  bool settled_ = false;
};

inline constexpr int kPlaceTries = 3;
inline constexpr std::chrono::milliseconds kPlacePause{100};

// How the console says a phrase was not handed over.
inline constexpr std::string_view kNotHandedOver =
    "the answer with the words of a new recovery phrase did not reach its client (the connection was "
    "gone before it was written whole), so nothing sealed or minted under them is kept — the vault is "
    "as before, and the next create or mint draws a new phrase and shows it";

}  // namespace dozez::vault
