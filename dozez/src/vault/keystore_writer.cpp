/*
 * Seals a key bundle under a passphrase and puts it on disk. The bundle becomes JSON, is
 * encrypted, decrypted again and compared, and reaches the disk only after that. The coroutine
 * runs this blocking work on the pool and sorts its exceptions: shortages travel on as thrown,
 * others become JobFailed. A keystore written as unshown can be taken away again with the last
 * function.
 */
#include "vault/keystore_writer.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>

#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/file_lock.hpp"
#include "store/files.hpp"
#include "store/keystore_files.hpp"

namespace dozez::vault {

namespace keystore = vesk::keystore;

namespace {

// Anything but a folder at the keystore's place is a keystore (or a link to one) that must not
// be replaced; a folder makes the write itself fail with the system's words.
bool keystore_in_place(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as a
  // keystore.
  const auto type = fs::symlink_status(path, ec).type();
  return type != fs::file_type::none && type != fs::file_type::not_found &&
         type != fs::file_type::directory;
}

}  // namespace

std::expected<keystore::KeystoreFile, VaultError> seal_checked(vesk::ByteView passphrase,
                                                              vesk::ByteView plaintext,
                                                              const keystore::KdfParams& kdf) {
  auto sealed = keystore::encrypt(passphrase, plaintext, kdf);
  if (!sealed) return std::unexpected(VaultError::keystore(sealed.error()));
  auto reopened = keystore::decrypt(passphrase, *sealed);
  if (!reopened) return std::unexpected(VaultError::keystore(reopened.error()));
  // The four-iterator form compares lengths as well, so a shorter or longer result fails instead
  // of being read past its end.
  if (!std::equal(reopened->begin(), reopened->end(), plaintext.begin(), plaintext.end())) {
    return fail(VaultError::Kind::SelfCheckFailed);
  }
  return std::move(*sealed);
}

std::expected<void, VaultError> write_keystore_blocking(const fs::path& data_dir,
                                                        std::string_view passphrase,
                                                        const KeyBundle& bundle,
                                                        const keystore::KdfParams& kdf, KeystorePlace place) {
  auto plaintext = bundle.serialize();
  if (!plaintext) return fail(VaultError::Kind::BundleUnwritable, std::move(plaintext.error()));
  auto sealed = seal_checked(vesk::as_bytes(passphrase), vesk::as_bytes(plaintext->view()), kdf);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const vesk::Bytes bytes = keystore::to_file_bytes(*sealed);

  const fs::path kept = store::keystore_path(data_dir);
  const fs::path path = place == KeystorePlace::vault ? kept : store::unshown_keystore_path(data_dir);
  // Taken after the sealing, so the slow key stretching does not run under it. The check and the
  // write share it: two writers of keystore.vk cannot both find the place empty.
  std::lock_guard lock(store::file_mutex(path));
  // Looks at keystore.vk even when the target is the unshown file, so no second phrase is sealed
  // beside an existing keystore.
  if (keystore_in_place(kept)) return fail(VaultError::Kind::WouldReplace);
  auto written = store::write_atomic(
      path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0600);
  if (!written) {
    // The daemon was short, not the disk: the request is answered as such, and nothing was
    // written.
    if (store::shortage(written.error())) throw std::system_error(written.error(), "writing keystore.vk");
    return fail(VaultError::Kind::CouldNotWrite, written.error().message());
  }
  return {};
}

boost::asio::awaitable<std::expected<void, VaultError>> write_keystore(
    fs::path data_dir, vesk::SecureString passphrase, KeyBundle bundle,
    keystore::KdfParams kdf, KeystorePlace place) {
  try {
    // The lambda captures by reference; the parameters were taken by value and live in the
    // coroutine frame until the job is done.
    co_return co_await runtime::run_blocking(
        [&] { return write_keystore_blocking(data_dir, passphrase.view(), bundle, kdf, place); });
  } catch (const std::system_error& e) {
    // This handler and the bad_alloc one must come before std::exception, their base, or a
    // shortage would end up as JobFailed.
    if (store::shortage(e.code())) throw;
    co_return fail(VaultError::Kind::JobFailed, e.what());
  } catch (const std::bad_alloc&) {
    throw;  // the daemon was short of memory: answered as such
  } catch (const std::exception& e) {
    co_return fail(VaultError::Kind::JobFailed, e.what());
  }
}

void remove_unshown_keystore(const fs::path& data_dir) {
  std::error_code ec;
  // A file that is not there makes remove return false with no error set, so nothing is printed
  // then and a repeated call does no harm.
  if (!fs::remove(store::unshown_keystore_path(data_dir), ec) && ec) {
    console::failure("could not remove the unused keystore: " + ec.message());
  }
}

}  // namespace dozez::vault
