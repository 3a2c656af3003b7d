#pragma once
// A process-wide object built once by its init at boot and reached through a getter; using the
// getter before the init is a FatalError ("sidecar::init must run at boot").
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/fatal.hpp"

namespace dozez::runtime {

template <class T>
class Once {
 public:
  // `init_name` is the name of the init operation as the failure message shows it.
  explicit Once(std::string init_name) : init_name_(std::move(init_name)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Builds the object from args. A second call builds nothing, keeps the first object and
  // answers false.
  template <class... Args>
  bool init(Args&&... args) {
    std::lock_guard lock(mutex_);
    if (value_.load(std::memory_order_acquire) != nullptr) return false;
    storage_ = std::make_unique<T>(std::forward<Args>(args)...);
    value_.store(storage_.get(), std::memory_order_release);
    return true;
  }

  T& get() const {
    T* value = value_.load(std::memory_order_acquire);
    if (value == nullptr) throw FatalError(init_name_ + " must run at boot");
    return *value;
  }

  bool ready() const { return value_.load(std::memory_order_acquire) != nullptr; }

 private:
  const std::string init_name_;
  std::mutex mutex_;
  std::unique_ptr<T> storage_;
  std::atomic<T*> value_{nullptr};
};

}  // namespace dozez::runtime
