#pragma once
// What a speech engine reports of its GPU memory (GET /vram on its endpoint).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dozez::vram {

inline constexpr std::chrono::seconds kStatusReadingLimit{2};
inline constexpr std::chrono::milliseconds kSummaryReadingLimit{800};

// For the engines status, within 2 s: "reserved_bytes" in whole MiB when it is a non-negative
// integer, whatever the status; none on any failure.
boost::asio::awaitable<std::optional<std::uint64_t>> reserved_mib(std::string endpoint);

// For the memory view, within 0.8 s: "allocated_bytes" of a 2xx reply; none for a failed request,
// another status, a missing, repeated or ill-typed value.
boost::asio::awaitable<std::optional<std::uint64_t>> allocated_bytes(std::string endpoint);

}  // namespace dozez::vram
