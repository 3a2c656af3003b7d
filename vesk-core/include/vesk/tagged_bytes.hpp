#pragma once
// Fixed-size byte values of one kind each: a SHA-256 digest, a transaction id, a script hash,
// a Vesk id. Each kind is its own type, so a value of one kind can neither be compared with
// nor passed for a value of another; going from one kind to another takes `.bytes()` on
// purpose. Within its kind a value reads and writes like the std::array it holds, and it views
// as ByteView wherever bytes are hashed or written out.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"
#include "vesk/hex.hpp"

namespace vesk {

// `Kind` is a tag type whose `kReversedHex` says how values of the kind are shown: true for the
// hashes Bitcoin shows back to front (transaction ids, Electrum's script hashes).
template <class Kind, std::size_t N>
class TaggedBytes {
 public:
  using value_type = std::uint8_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  // All zero bytes.
  constexpr TaggedBytes() noexcept = default;
  constexpr explicit TaggedBytes(const ByteArray<N>& bytes) noexcept : bytes_(bytes) {}

  // Exactly 2N hexadecimal digits of either case, in the kind's display order; absent for
  // anything else.
  static std::optional<TaggedBytes> from_hex(std::string_view text) {
    auto bytes = hex::decode_array<N>(text);
    if (!bytes) return std::nullopt;
    if constexpr (Kind::kReversedHex) std::reverse(bytes->begin(), bytes->end());
    return TaggedBytes(*bytes);
  }

  // 2N lowercase hexadecimal digits in the kind's display order.
  std::string hex() const {
    if constexpr (Kind::kReversedHex) {
      ByteArray<N> shown = bytes_;
      std::reverse(shown.begin(), shown.end());
      return hex::encode(shown);
    } else {
      return hex::encode(bytes_);
    }
  }

  // The bytes in the order they are stored and hashed (wire order for the reversed kinds). A
  // temporary hands out a copy, so nothing can point into it after it is gone.
  const ByteArray<N>& bytes() const& noexcept { return bytes_; }
  ByteArray<N> bytes() && noexcept { return bytes_; }
  ByteView view() const& noexcept { return {bytes_.data(), N}; }
  ByteView view() const&& = delete;

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  iterator begin() noexcept { return bytes_.data(); }
  iterator end() noexcept { return bytes_.data() + N; }
  const_iterator begin() const noexcept { return bytes_.data(); }
  const_iterator end() const noexcept { return bytes_.data() + N; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  void fill(std::uint8_t value) noexcept { bytes_.fill(value); }

  bool operator==(const TaggedBytes&) const = default;
  auto operator<=>(const TaggedBytes&) const = default;

 private:
  ByteArray<N> bytes_{};
};

}  // namespace vesk
