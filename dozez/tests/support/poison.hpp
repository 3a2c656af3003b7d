#pragma once
// Poisons a named lock the way a holder that fails does: the holder throws while it holds it.
#include <stdexcept>

namespace dozez::testing {

template <class Lock>
void poison(Lock& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace dozez::testing
