#pragma once
// The voice lanes' registry is the process's, built over the data folder of the first test that
// asked (sidecar::init runs once): a later test's lane reads its command and consent there and its
// engine writes its log there, in a folder gone with that first test. ProcessLanes makes that
// folder ready for the test and, for a later test, takes what it wrote there again with it, so
// that no test folder outlives the run. Stop the lane before it goes.
#include <filesystem>
#include <system_error>

#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"

namespace dozez::testing {

class ProcessLanes {
 public:
  explicit ProcessLanes(const std::filesystem::path& data) : data_(data) {
    sidecar::init(data);
    dir_ = sidecar::registry().data_dir();
    std::filesystem::create_directories(sidecar::log_dir(dir_));
  }
  ProcessLanes(const ProcessLanes&) = delete;
  ProcessLanes& operator=(const ProcessLanes&) = delete;
  ~ProcessLanes() {
    if (dir_ == data_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove(dir_.parent_path(), ec);  // the first test's folder, once empty
  }

  // Where the registry reads and writes the lanes' files.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path data_;
  std::filesystem::path dir_;
};

}  // namespace dozez::testing
