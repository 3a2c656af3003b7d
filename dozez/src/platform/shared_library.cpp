/*
 * Gives one dlopen handle a single owner: a move passes it on and leaves null behind, and the
 * destructor closes whatever is still held.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace dozez::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::filesystem::path& name) {
  ::dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "cannot load library"));
  }
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this check a self-move would close the library and keep its dead handle.
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace dozez::platform
