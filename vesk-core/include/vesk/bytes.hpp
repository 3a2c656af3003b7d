#pragma once
// Byte containers shared by the whole core library.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// Whether two byte strings are equal. Unequal lengths answer at once (a length is no secret);
// otherwise the time taken does not depend on where the bytes differ. Secrets compare only so.
bool equal_in_constant_time(ByteView a, ByteView b) noexcept;

inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An allocator that wipes what it frees: containers of secrets (seeds, keys, phrases,
// passphrases) use it so that nothing lingers in freed heap memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// Found through the allocator's namespace and preferred over std::vector's own comparison, which
// stops at the first byte that differs. Secrets have no order.
bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept;
std::strong_ordering operator<=>(const SecureBytes& a, const SecureBytes& b) = delete;

// Short texts live inside the string object itself (no heap), so the destructor of a
// SecureString also wipes its inline buffer.
class SecureString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  SecureString(const Base& b) : Base(b) {}
  SecureString(Base&& b) noexcept : Base(std::move(b)) {}
  SecureString(const SecureString&) = default;
  SecureString(SecureString&&) noexcept = default;
  SecureString& operator=(const SecureString&) = default;
  SecureString& operator=(SecureString&&) noexcept = default;
  ~SecureString() { secure_wipe(data(), capacity()); }
  std::string_view view() const& noexcept { return {data(), size()}; }
  std::string_view view() const&& = delete;  // would point into a dying temporary

  // In constant time, like every comparison of secrets; they have no order.
  friend bool operator==(const SecureString& a, const SecureString& b) noexcept {
    return equal_in_constant_time(as_bytes(a.view()), as_bytes(b.view()));
  }
  friend bool operator==(const SecureString& a, std::string_view b) noexcept {
    return equal_in_constant_time(as_bytes(a.view()), as_bytes(b));
  }
  friend bool operator==(const SecureString& a, const char* b) noexcept {
    return a == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SecureString& a, const SecureString& b) = delete;
};

// A fixed-size secret that wipes itself when it goes away.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};
  SecretArray() = default;
  explicit SecretArray(const std::array<std::uint8_t, N>& b) : bytes(b) {}
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes.data(), N); }
  std::uint8_t* data() noexcept { return bytes.data(); }
  const std::uint8_t* data() const noexcept { return bytes.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  ByteView view() const& noexcept { return {bytes.data(), N}; }
  ByteView view() const&& = delete;  // would point into a dying temporary
  // In constant time; secrets have no order.
  bool operator==(const SecretArray& other) const noexcept {
    return equal_in_constant_time(view(), other.view());
  }
};

}  // namespace vesk
