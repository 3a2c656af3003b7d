#pragma once
// Sets the machine's time zone (TZ) for one test and puts the old one back: a zone of the TZ
// database ("Europe/Berlin") or a POSIX rule ("<+0530>-5:30").
#include <time.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace dozez::testing {

class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { ::tzset(); }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace dozez::testing
