/*
 * Finds the listener by joining two views of /proc: the socket tables lead from the port to socket
 * inodes, and the descriptor links of each process lead from an inode to a process id. The views
 * are read one after the other, so a socket may open or close in between.
 */
#include "platform/ports.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace dozez::platform {

namespace {

// The LISTEN state, in the hexadecimal form the table uses.
constexpr std::string_view kListen = "0A";

// Socket inodes of listening TCP sockets on `port` from one /proc/net table.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kListen || inode == "0") continue;
    // The port is the hexadecimal part after the last colon: 0100007F:1F90 is port 8080.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    auto [end, ec] = std::from_chars(first, last, value, 16);
    if (ec != std::errc() || end != last || value != port) continue;
    inodes.insert(inode);
  }
}

}  // namespace

std::optional<int> tcp_port_owner(std::uint16_t port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;

  std::set<std::string> wanted;
  // A descriptor's link to a socket reads like socket:[12345].
  for (const auto& inode : inodes) wanted.insert("socket:[" + inode + "]");

  std::optional<int> owner;
  std::error_code ec;
  std::filesystem::directory_iterator procs("/proc", ec), end;
  for (; !ec && procs != end; procs.increment(ec)) {
    const std::string name = procs->path().filename().native();
    int pid = 0;
    auto [stop, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (bad != std::errc() || stop != name.data() + name.size() || pid <= 0) continue;
    // Only a lower id can replace the owner, so the result does not hang on the order of the
    // listing.
    if (owner && pid >= *owner) continue;
    // An error code of its own: a process that has ended or may not be read is passed over without
    // ending the outer scan.
    std::error_code fd_ec;
    std::filesystem::directory_iterator fds(procs->path() / "fd", fd_ec);
    for (; !fd_ec && fds != end; fds.increment(fd_ec)) {
      char target[64];
      // readlink writes no terminator, so the length comes from n.
      ssize_t n = ::readlink(fds->path().c_str(), target, sizeof target);
      if (n <= 0) continue;
      if (wanted.contains(std::string(target, static_cast<std::size_t>(n)))) {
        owner = pid;
        break;
      }
    }
  }
  return owner;
}

}  // namespace dozez::platform
