#pragma once
// The bound on a test's real-time wait for what is bound to come when the code works.
#include <chrono>

namespace dozez::testing {

// A wait for something whose speed is not what the test checks ends as soon as it comes; its
// bound only turns a fault into a failure instead of a hang. A machine busy with other work (a
// build beside the tests, the suite's own other tests) can leave the test, and the threads or
// processes it waits on, a small share of a CPU for a long while, so the bound is far beyond what
// an idle machine needs. Where how soon something happens is the point of a test, the test
// measures CPU time, or a time it takes itself as reference in the same run, not this.
inline constexpr std::chrono::seconds kGenerousWait{120};

}  // namespace dozez::testing
