#pragma once
// Which process listens on a local TCP port.
#include <cstdint>
#include <optional>

namespace dozez::platform {

// The id of a process holding a listening TCP socket (IPv4 or IPv6, any local address) on
// `port`, or nothing when no process we may inspect does. When several share the socket, the
// lowest id is given.
std::optional<int> tcp_port_owner(std::uint16_t port);

}  // namespace dozez::platform
