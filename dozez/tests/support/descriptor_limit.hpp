// Runs a process short of file descriptors: its soft limit on open descriptors lowered so that
// only a given number of new ones can be opened, and put back when the guard goes (or earlier).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace dozez::testing {

// The lowest descriptor number not open in process `pid` (0: this one), which is the next one it
// will get.
inline int lowest_free_descriptor(pid_t pid = 0) {
  if (pid == 0) {
    const int fd = ::dup(STDERR_FILENO);
    if (fd >= 0) ::close(fd);
    return fd;
  }
  std::set<int> open;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    open.insert(std::stoi(entry.path().filename().string()));
  int fd = 0;
  while (open.contains(fd)) ++fd;
  return fd;
}

class DescriptorLimit {
 public:
  explicit DescriptorLimit(pid_t pid = 0) : pid_(pid) { saved_ok_ = ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_) == 0; }
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // Lowers the soft limit so that no more than `count` descriptors can be opened (a descriptor
  // opens only below the limit, at the lowest free number): exactly `count` for 0 and 1. False
  // when it cannot be set.
  bool leave_free(int count) {
    if (!saved_ok_) return false;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(pid_) + count);
    lowered_ = ::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
    return lowered_;
  }

  // Lowers the soft limit below every descriptor but the standard three: none can be opened,
  // whatever another thread closes meanwhile. Those already open stay usable. False when it
  // cannot be set.
  bool leave_none() {
    if (!saved_ok_) return false;
    rlimit lowered = saved_;
    lowered.rlim_cur = 3;
    lowered_ = ::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
    return lowered_;
  }

  void restore() {
    if (lowered_) ::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr);
    lowered_ = false;
  }

 private:
  pid_t pid_;
  rlimit saved_{};
  bool saved_ok_ = false;
  bool lowered_ = false;
};

}  // namespace dozez::testing
