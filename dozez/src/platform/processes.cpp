#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace dozez::platform {

namespace {

std::optional<int> parse_pid(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::string read_link(const std::string& path) {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  // A replaced or removed executable keeps running under its old name.
  constexpr std::string_view deleted = " (deleted)";
  if (buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
  return buffer;
}

// Plain reads: a process that ends meanwhile makes a read fail (ESRCH), which must not throw.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string raw;
  char buffer[4096];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return raw;
}

std::vector<std::string> read_command_line(const std::string& path) {
  std::vector<std::string> args;
  const std::string raw = read_proc_file(path).value_or(std::string());
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

namespace {

// What /proc/<pid>/stat says of a process, read at once.
struct StatLine {
  std::string name;
  char state = 0;
  int parent = 0;
  double cpu_seconds = 0;  // its own, its threads' and its waited-for children's
};

std::optional<StatLine> read_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // "pid (name) state ppid ...": the name may itself hold spaces and parentheses.
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.name = stat.substr(open + 1, close - open - 1);
  // After the name: state (field 3), ppid (4) ... utime, stime, cutime, cstime (fields 14 to 17).
  std::istringstream rest(stat.substr(close + 1));
  if (!(rest >> line.state >> line.parent)) return std::nullopt;
  std::string skipped;
  for (int field = 5; field < 14; ++field) {
    if (!(rest >> skipped)) return std::nullopt;
  }
  long long ticks[4] = {};
  for (long long& t : ticks) {
    if (!(rest >> t)) return std::nullopt;
  }
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  line.cpu_seconds = static_cast<double>(ticks[0] + ticks[1] + ticks[2] + ticks[3]) / static_cast<double>(per_second);
  return line;
}

// Calls `each` with the id of every process /proc lists. readdir itself: a process that ends while
// /proc is listed must not end the listing, as an error of a directory iterator's look at its
// entry would.
template <typename Each>
void for_each_pid(Each&& each) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (auto pid = parse_pid(entry->d_name)) each(*pid);
  }
  ::closedir(proc);
}

}  // namespace

std::optional<ProcessInfo> process_info(int pid) {
  const auto stat = read_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessInfo info;
  info.pid = pid;
  info.parent_pid = stat->parent;
  info.name = stat->name;
  info.image = read_link(base + "/exe");
  info.command_line = read_command_line(base + "/cmdline");
  return info;
}

std::optional<double> process_cpu_seconds(int pid) {
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->cpu_seconds;
}

std::optional<double> tree_cpu_seconds(int pid) {
  const auto root = read_stat(pid);
  if (!root) return std::nullopt;
  // Each process's parent and time from one read of it: an id that passed to another process
  // meanwhile comes with that process's parent, and counts only when it too is of the tree.
  std::map<int, std::vector<std::pair<int, double>>> children;
  for_each_pid([&](int other) {
    if (other == pid) return;
    if (auto stat = read_stat(other)) children[stat->parent].emplace_back(other, stat->cpu_seconds);
  });
  double total = root->cpu_seconds;
  std::vector<int> under{pid};
  std::set<int> seen{pid};
  while (!under.empty()) {
    const int at = under.back();
    under.pop_back();
    const auto found = children.find(at);
    if (found == children.end()) continue;
    for (const auto& [child, cpu] : found->second) {
      if (!seen.insert(child).second) continue;
      total += cpu;
      under.push_back(child);
    }
  }
  return total;
}

bool has_env(int pid, std::string_view entry) {
  const auto environ_bytes = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environ_bytes) return false;
  std::string_view rest(*environ_bytes);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::vector<int> processes_with_env(std::string_view entry) {
  std::vector<int> out;
  for (const ProcessInfo& p : list_processes()) {
    if (has_env(p.pid, entry)) out.push_back(p.pid);
  }
  return out;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  for_each_pid([&](int pid) {
    if (auto info = process_info(pid)) out.push_back(std::move(*info));
  });
  return out;
}

}  // namespace dozez::platform
