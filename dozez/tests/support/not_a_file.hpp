#pragma once
// What no writer of the daemon leaves where one of its files goes: a FIFO, a folder, a file far
// over its size. A reader that waited on such a FIFO would hang its caller; FifoWatch lets such a
// reader go after a while, so that the test fails instead of blocking.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/generous_wait.hpp"

namespace dozez::testing {

// A reader still waiting on the FIFO after `limit` is let go (a writer opens and closes it, so
// the open returns and the read ends), and the wait is told.
class FifoWatch {
 public:
  explicit FifoWatch(std::filesystem::path fifo, std::chrono::milliseconds limit = kGenerousWait)
      : thread_([this, fifo = std::move(fifo), limit] {
          std::unique_lock lock(mutex_);
          if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
          waited_ = true;
          while (!done_) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
          }
        }) {}
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;
  ~FifoWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool waited() {
    std::lock_guard lock(mutex_);
    return waited_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool waited_ = false;
  std::thread thread_;
};

struct NotAFile {
  std::string what;
  std::function<void(const std::filesystem::path&)> put;
  std::string why;  // how the reader names it, after the file's name
  bool fifo = false;
};

// A FIFO, a folder and a sparse file of 100 MB, or one byte over `cap` when that is more.
inline std::vector<NotAFile> not_files(std::uint64_t cap = 0) {
  const std::uint64_t size = std::max<std::uint64_t>(100'000'000, cap + 1);
  return {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a FIFO, not a regular file", true},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "is a folder, not a file"},
      {"a huge file",
       [size](const std::filesystem::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
         ::close(fd);
       },
       "is larger than "},
  };
}

}  // namespace dozez::testing
