/*
 * Puts a WorldError into words: the kind picks a fixed beginning, the detail is appended, and the
 * stream operator prints that same text.
 */
#include "world/error.hpp"

namespace dozez::world {

std::string WorldError::message() const {
  std::string_view beginning;
  switch (kind_) {
    case Kind::SeedInvalid: beginning = kSeedInvalid; break;
    case Kind::KeyDerivationFailed: beginning = kKeyDerivationFailed; break;
    case Kind::NodeBackendFailed: beginning = kNodeBackendFailed; break;
    case Kind::FileUnread: beginning = kFileUnread; break;
  }
  return std::string(beginning) + detail_;
}

std::ostream& operator<<(std::ostream& out, const WorldError& error) {
  return out << error.message();
}

}  // namespace dozez::world
