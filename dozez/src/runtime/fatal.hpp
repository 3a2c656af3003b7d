#pragma once
// The error that ends the request, task or thread that meets it (a poisoned lock, a singleton
// used before its init). The daemon keeps serving: whoever runs the request or task catches it
// at the top, closes what it held and goes on; in the start-up sequence it ends the process.
#include <stdexcept>
#include <string>

namespace dozez::runtime {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace dozez::runtime
