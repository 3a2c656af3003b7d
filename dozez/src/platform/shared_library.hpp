#pragma once
// A library loaded at run time (NVML where the machine has it), unloaded when dropped.
#include <expected>
#include <filesystem>
#include <string>

namespace dozez::platform {

class SharedLibrary {
 public:
  // Loads by file name (searched the system's way) or by path. The error is the loader's text.
  static std::expected<SharedLibrary, std::string> open(const std::filesystem::path& name);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of an exported symbol, or nullptr when the library has none by that name.
  void* symbol(const char* name) const;

  // As symbol, as a function pointer of the caller's type.
  template <class Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace dozez::platform
