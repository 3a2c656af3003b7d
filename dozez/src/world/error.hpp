#pragma once
// Why a World operation failed. The kind says what went wrong; the detail, when the kind has
// one, is the cause from below, and message() puts the two together in the owner's words.
// Neither ever holds a secret (a phrase's words, a key).
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace dozez::world {

// The beginnings of the messages; the detail follows.
inline constexpr std::string_view kSeedInvalid = "seed invalid: ";
inline constexpr std::string_view kKeyDerivationFailed = "key derivation failed: ";
inline constexpr std::string_view kNodeBackendFailed = "VESKS_CHAIN=node but backend failed: ";
inline constexpr std::string_view kFileUnread = "its files could not be read just now: ";

class WorldError {
 public:
  enum class Kind : std::uint8_t {
    SeedInvalid,          // the phrase does not parse; detail: the parser's reason
    KeyDerivationFailed,  // the Vesk's key does not derive; detail: why
    NodeBackendFailed,    // "node" mode, and the node's configuration cannot be read; detail: why
    FileUnread,           // a file of the Vesk's folder could not be read just now (left as it
                          // is, for the next opening); detail: the file and why; code: the system's
  };

  WorldError(Kind kind, std::string detail, std::error_code code = {})
      : kind_(kind), detail_(std::move(detail)), code_(code) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The system's error behind it, when there is one (store::shortage tells a passing want).
  std::error_code code() const noexcept { return code_; }
  // The kind's beginning followed by the detail.
  std::string message() const;

  bool operator==(const WorldError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

std::ostream& operator<<(std::ostream& out, const WorldError& error);

}  // namespace dozez::world
