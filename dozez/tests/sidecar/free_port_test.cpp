// Freeing a lane's port ends the process found running the lane's command, and only that
// process: one that took its id after the read is left alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports.hpp"
#include "platform/processes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/pid_namespace.hpp"

namespace dozez::sidecar::free_port_test {
namespace {

using namespace std::chrono_literals;

// A listening socket on an ephemeral loopback port, kept open across an exec; its port.
int listening_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

pid_t start_sleep(const char* seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "/bin/sleep", seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(FreePort, AnOwnerReplacedBetweenTheReadAndTheEndIsLeftAlone) {
  const auto outcome = testing::in_pid_namespace([]() -> std::string {
    std::uint16_t port = 0;
    const int socket = listening_socket(port);
    if (socket < 0) return "no listening socket";
    // The lane's leftover, holding the port.
    const std::vector<std::string> cmd{"/bin/sleep", "300"};
    const pid_t owner = start_sleep("300");
    ::close(socket);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto info = platform::process_info(owner);
      if (platform::tcp_port_owner(port) == owner && info && info->command_line == cmd) break;
      if (std::chrono::steady_clock::now() > deadline) return "the owner never held the port";
      std::this_thread::sleep_for(10ms);
    }

    // Read as the lane's own; then it ends and its id goes to another program before the end.
    pid_t heir = -1;
    bool read = false;
    free_port(SidecarLane::tts, port, cmd, [&](int pid) {
      read = pid == owner;
      ::kill(owner, SIGKILL);
      int status = 0;
      ::waitpid(owner, &status, 0);
      if (!testing::set_next_pid(owner)) return;
      heir = start_sleep("301");
      const std::vector<std::string> heirs{"/bin/sleep", "301"};
      for (int i = 0; i < 500; ++i) {
        const auto info = platform::process_info(heir);
        if (info && info->command_line == heirs) break;
        std::this_thread::sleep_for(10ms);
      }
    });
    if (!read) return "the owner was not found running the lane's command";
    if (heir != owner) return "the id did not pass on (" + std::to_string(heir) + ")";
    // A kill sent meanwhile ends it however it is asked to end now.
    ::kill(heir, SIGTERM);
    int status = 0;
    ::waitpid(heir, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) return "the program that took the id was ended";
    return "";
  });
  if (!outcome) GTEST_SKIP() << "no process-id namespace here: " << outcome.error();
  EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace dozez::sidecar::free_port_test
