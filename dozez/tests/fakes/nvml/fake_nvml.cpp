// A stand-in for the GPU management library: the few entry points the telemetry and the memory
// summary read, with the figures of one GPU and its compute and graphics process lists. A test
// that keeps the library loaded scripts it through the fake_nvml_* functions (a dlopen of the
// same path shares this state).
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Process {
  unsigned pid;
  unsigned long long used_gpu_memory;
  unsigned gpu_instance_id;
  unsigned compute_instance_id;
};

struct Script {
  bool init_fails = false;
  bool no_gpu = false;
  std::string failing;  // the one query that fails, by its entry point's name
  int shutdowns = 0;
  unsigned long long total = 25769803776ull;
  unsigned long long used = 3221225472ull;
  std::vector<Process> compute;
  std::vector<Process> graphics;
};

Script g_script;

constexpr int kSuccess = 0;
constexpr int kNotFound = 6;
constexpr int kNotSupported = 3;
constexpr int kInsufficientSize = 7;

bool fails(const char* query) { return g_script.failing == query; }

// Answers as the library does: the count first, and the list when there is room for it.
int processes(const std::vector<Process>& list, unsigned* count, Process* out) {
  if (*count < list.size()) {
    *count = static_cast<unsigned>(list.size());
    return list.empty() ? kSuccess : kInsufficientSize;
  }
  *count = static_cast<unsigned>(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out[i] = list[i];
  return kSuccess;
}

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
void fake_nvml_set_memory(unsigned long long total, unsigned long long used) {
  g_script.total = total;
  g_script.used = used;
}
// One row of the compute list (graphics 0) or the graphics list (graphics 1).
void fake_nvml_add_process(int graphics, unsigned pid, unsigned long long bytes) {
  (graphics != 0 ? g_script.graphics : g_script.compute).push_back({pid, bytes, 0, 0});
}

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
  *m = {g_script.total, g_script.total - g_script.used, g_script.used};
  return kSuccess;
}
int nvmlDeviceGetComputeRunningProcesses_v3(void*, unsigned* count, Process* out) {
  if (fails("nvmlDeviceGetComputeRunningProcesses_v3")) return kNotSupported;
  return processes(g_script.compute, count, out);
}
int nvmlDeviceGetGraphicsRunningProcesses_v3(void*, unsigned* count, Process* out) {
  if (fails("nvmlDeviceGetGraphicsRunningProcesses_v3")) return kNotSupported;
  return processes(g_script.graphics, count, out);
}

}  // extern "C"
