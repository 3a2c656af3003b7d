#pragma once
// A system without pidfds, as a test makes one: a filter that answers pidfd_open with an error,
// as an old kernel (ENOSYS), a sandbox (EPERM) or a process out of descriptors (EMFILE) does. A
// filter cannot be taken back, so it goes on a forked copy of the test.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "support/pid_namespace.hpp"

namespace dozez::testing {

// From now on pidfd_open fails with `err` on this thread and the threads it starts later; 0 leaves
// it as it is. False when the filter could not be set.
inline bool refuse_pidfds(int err) {
  if (err == 0) return true;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  return ::syscall(SYS_pidfd_open, ::getpid(), 0u) < 0 && errno == err;
}

// Runs `body` in a forked copy of the test whose pidfd_open fails with `err` (0: as the system
// answers); what body answers comes back, empty when all went as it should. Only body's own work
// runs in the copy: no other thread of the test is there.
inline std::string without_pidfds(int err, const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t copy = ::fork();
  if (copy < 0) return "no fork";
  if (copy == 0) {
    ::close(report[0]);
    std::string outcome = "the filter could not be set";
    if (refuse_pidfds(err)) {
      try {
        outcome = body();
      } catch (const std::exception& e) {
        outcome = std::string("threw: ") + e.what();
      }
    }
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome = pid_namespace_detail::drain(report[0]);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) outcome += " (the copy ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  return outcome;
}

// The ways tests meet pidfd_open: as the system gives it, refused by the kernel, and with no
// descriptor free.
struct PidfdCase {
  const char* what;
  int err;
};
inline constexpr PidfdCase kPidfdCases[] = {{"pidfds", 0}, {"ENOSYS", ENOSYS}, {"EMFILE", EMFILE}};

}  // namespace dozez::testing
