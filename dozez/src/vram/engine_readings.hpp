#pragma once
// What a speech engine reports of its GPU memory (GET /vram on its endpoint).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dozez::vram {

inline constexpr std::chrono::seconds kStatusReadingLimit{2};
inline constexpr std::chrono::milliseconds kSummaryReadingLimit{800};

// For the engines status, within 2 s: read_reserved_mib of the body, whatever the status; none
// for a failed request.
boost::asio::awaitable<std::optional<std::uint64_t>> reserved_mib(std::string endpoint);

// For the memory view, within 0.8 s: read_allocated_bytes of a 2xx reply's body; none for a failed
// request or another status.
boost::asio::awaitable<std::optional<std::uint64_t>> allocated_bytes(std::string endpoint);

// A /vram body's "reserved_bytes" in whole MiB when it is a non-negative integer; none otherwise.
std::optional<std::uint64_t> read_reserved_mib(std::string_view body);
// A /vram body's "allocated_bytes", read strictly: none when it is missing, repeated or ill-typed.
std::optional<std::uint64_t> read_allocated_bytes(std::string_view body);

}  // namespace dozez::vram
