#pragma once
// A plain mutex around a value that carries its name into its failure message and is poisoned
// when an exception unwinds through one of its holders: the value may be half-changed, so every
// later taker fails instead of reading it. Never hold one across a co_await; use AsyncMutex there.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/fatal.hpp"

namespace dozez::runtime {

template <class T>
class NamedMutex {
 public:
  // Holds the lock while it lives; moving hands the hold over.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      // More exceptions in flight than when the lock was taken: one is leaving a holder.
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class NamedMutex;
    explicit Guard(NamedMutex* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    NamedMutex* owner_;
    int uncaught_;
  };

  template <class... Args>
  explicit NamedMutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the lock; a poisoned lock throws FatalError whose message begins with the name.
  Guard lock() {
    if (auto guard = lock_unless_poisoned()) return std::move(*guard);
    throw FatalError(name_ + " is poisoned: an earlier holder failed while holding it");
  }

  // Takes the lock, or gives nothing when it is poisoned (for callers that answer 500).
  std::optional<Guard> lock_unless_poisoned() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(); }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace dozez::runtime
