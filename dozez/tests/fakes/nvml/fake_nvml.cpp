// A stand-in for the GPU management library: the few entry points the telemetry reads, with
// fixed figures of one GPU. A test that keeps the library loaded scripts it through the
// fake_nvml_* functions (a dlopen of the same path shares this state).
#include <cstring>
#include <string>

namespace {

struct Script {
  bool init_fails = false;
  bool no_gpu = false;
  std::string failing;  // the one query that fails, by its entry point's name
  int shutdowns = 0;
};

Script g_script;

constexpr int kSuccess = 0;
constexpr int kNotFound = 6;
constexpr int kNotSupported = 3;

bool fails(const char* query) { return g_script.failing == query; }

struct Utilization {
  unsigned gpu;
  unsigned memory;
};
struct Memory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

}  // namespace

extern "C" {

void fake_nvml_reset() { g_script = Script{}; }
void fake_nvml_fail_init() { g_script.init_fails = true; }
void fake_nvml_no_gpu() { g_script.no_gpu = true; }
void fake_nvml_fail(const char* query) { g_script.failing = query; }
int fake_nvml_shutdowns() { return g_script.shutdowns; }

int nvmlInit_v2() { return g_script.init_fails ? 9 : kSuccess; }
int nvmlShutdown() {
  ++g_script.shutdowns;
  return kSuccess;
}
int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
  if (g_script.no_gpu || index != 0) return kNotFound;
  *device = &g_script;
  return kSuccess;
}
int nvmlDeviceGetName(void*, char* name, unsigned length) {
  if (fails("nvmlDeviceGetName")) return kNotSupported;
  std::strncpy(name, "Fake GPU 4090", length);
  return kSuccess;
}
int nvmlDeviceGetUtilizationRates(void*, Utilization* u) {
  if (fails("nvmlDeviceGetUtilizationRates")) return kNotSupported;
  *u = {37, 12};
  return kSuccess;
}
int nvmlDeviceGetTemperature(void*, unsigned sensor, unsigned* c) {
  if (fails("nvmlDeviceGetTemperature") || sensor != 0) return kNotSupported;
  *c = 64;
  return kSuccess;
}
int nvmlDeviceGetPowerUsage(void*, unsigned* mw) {
  if (fails("nvmlDeviceGetPowerUsage")) return kNotSupported;
  *mw = 215500;
  return kSuccess;
}
int nvmlDeviceGetFanSpeed_v2(void*, unsigned fan, unsigned* pct) {
  if (fails("nvmlDeviceGetFanSpeed_v2") || fan != 0) return kNotSupported;
  *pct = 55;
  return kSuccess;
}
int nvmlDeviceGetClockInfo(void*, unsigned type, unsigned* mhz) {
  if (fails("nvmlDeviceGetClockInfo")) return kNotSupported;
  if (type == 0) *mhz = 2520;        // graphics
  else if (type == 2) *mhz = 10501;  // memory
  else return kNotSupported;
  return kSuccess;
}
int nvmlDeviceGetPcieThroughput(void*, unsigned counter, unsigned* kbps) {
  if (fails("nvmlDeviceGetPcieThroughput")) return kNotSupported;
  *kbps = counter == 1 ? 1234 : 567;  // 1: receive, 0: transmit
  return kSuccess;
}
int nvmlDeviceGetMemoryInfo(void*, Memory* m) {
  if (fails("nvmlDeviceGetMemoryInfo")) return kNotSupported;
  *m = {25769803776ull, 22548578304ull, 3221225472ull};
  return kSuccess;
}

}  // extern "C"
