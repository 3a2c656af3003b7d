#pragma once
// The CPU's model name as /proc/cpuinfo gives it ("unknown" where it gives none).
#include <string>

namespace bench_support {

std::string cpu_model();

}  // namespace bench_support
