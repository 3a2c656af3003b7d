// Freeing a lane's port ends the process found running the lane's command, and only that
// process: one that took its id after the read is left alone, and without a pidfd none is ended.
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
#include "support/generous_wait.hpp"
#include "support/pid_namespace.hpp"
#include "support/refused_pidfds.hpp"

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

// A sleep holding `port` through a socket it inherits, started with `cmd`; -1 when it does not.
pid_t start_port_owner(const std::vector<std::string>& cmd, std::uint16_t& port) {
  const int socket = listening_socket(port);
  if (socket < 0) return -1;
  const pid_t owner = start_sleep(cmd[1].c_str());
  ::close(socket);
  const auto deadline = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
  for (;;) {
    const auto info = platform::process_info(owner);
    if (platform::tcp_port_owner(port) == owner && info && info->command_line == cmd) return owner;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// With pidfds, and without them (a kernel that refuses them, no descriptor free): whichever way
// the port's owner is held, the program that took its id is never ended.
TEST(FreePort, AnOwnerReplacedBetweenTheReadAndTheEndIsLeftAlone) {
  for (const auto& c : testing::kPidfdCases) {
    SCOPED_TRACE(c.what);
    const auto outcome = testing::in_pid_namespace([err = c.err]() -> std::string {
      if (!testing::refuse_pidfds(err)) return "the filter could not be set";
      // The lane's leftover, holding the port.
      const std::vector<std::string> cmd{"/bin/sleep", "300"};
      std::uint16_t port = 0;
      const pid_t owner = start_port_owner(cmd, port);
      if (owner < 0) return "the owner never held the port";

      // Read as the lane's own; then it ends and its id goes to another program before the end.
      pid_t heir = -1;
      bool read = false;
      // Without a pidfd the leftover is named on standard error, as the next test checks.
      ::testing::internal::CaptureStderr();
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
      (void)::testing::internal::GetCapturedStderr();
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
}

// A daemon that gets no pidfd cannot end a leftover it did not start without naming it by its id
// alone: the leftover is named with why, and left with its port.
TEST(FreePort, WithoutPidfdsALeftoverIsNamedAndLeftRunning) {
  const std::vector<std::string> cmd{"/bin/sleep", "300"};
  std::uint16_t port = 0;
  // Started by the test, not by the copy that frees the port.
  const pid_t owner = start_port_owner(cmd, port);
  ASSERT_GT(owner, 0) << "the owner never held the port";
  struct Case {
    int err;
    const char* why;
  };
  for (const Case& c : {Case{ENOSYS, "the system refuses process handles here"},
                        Case{EMFILE, "no file descriptor is free for a process handle now"}}) {
    SCOPED_TRACE(c.why);
    const std::string outcome = testing::without_pidfds(c.err, [&]() -> std::string {
      ::testing::internal::CaptureStderr();
      const auto left = free_port(SidecarLane::tts, port, cmd);
      const std::string printed = ::testing::internal::GetCapturedStderr();
      const std::string named = "tts port " + std::to_string(port) +
                                " is held by a tts sidecar an earlier run left, sleep (pid " + std::to_string(owner) +
                                "), which can't be ended safely: " + c.why;
      if (!left || left->find(named) != 0) return "answered: " + left.value_or("nothing");
      if (left->find("left running, the port stays taken") == std::string::npos) return "answered: " + *left;
      if (printed != "dozez: " + *left + "\n") return "printed: " + printed;
      return "";
    });
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(platform::tcp_port_owner(port), owner);
  }
  ::kill(owner, SIGKILL);
  int status = 0;
  ::waitpid(owner, &status, 0);
}

}  // namespace
}  // namespace dozez::sidecar::free_port_test
