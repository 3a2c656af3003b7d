// The GPU memory summary over scripted sources: the stand-in NVML library (totals and process
// lists), a process snapshot of the test's own, the lanes as read with their "/vram" answers, and
// a fake Ollama's "/api/ps"; and the pieces it is built from.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fakes/fake_ollama.hpp"
#include "fakes/http_server.hpp"
#include "fakes/run_for.hpp"
#include "platform/process.hpp"
#include "platform/shared_library.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "vram/gpu_stats.hpp"
#include "vram/summary.hpp"

namespace dozez::vram {
namespace {

using State = LaneReading::State;
// The shift is done in 64 bits; multiples such as 20 * kGiB would not fit in 32.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

platform::ProcessInfo proc(int pid, int parent, std::string name, std::string image) {
  return {pid, parent, std::move(name), std::move(image), {}};
}

// tts engine 100 with its worker 101; asr engine 200; the Ollama runtime 300 with its runner
// 301 and an odd-cased copy 302; others 400 to 402; 500 has no readable image.
const ProcessSnapshot kSnapshot = {
    proc(1, 0, "init", "/sbin/init"),
    proc(100, 1, "vesks-tts-sidec", "/app/sidecars/tts/vesks-tts-sidecar"),
    proc(101, 100, "python3", "/usr/bin/python3.11"),
    proc(200, 1, "vesks-asr-sidec", "/app/sidecars/asr/vesks-asr-sidecar"),
    proc(300, 1, "ollama", "/usr/local/bin/ollama"),
    proc(301, 300, "llama-server", "/usr/local/lib/ollama/llama-server"),
    proc(302, 1, "OLLAMA", "/opt/OLLAMA"),
    proc(400, 1, "game", "/usr/games/game"),
    proc(401, 1, "small", "/usr/bin/small"),
    proc(402, 1, "edge", "/usr/bin/edge"),
    proc(500, 1, "kworker", ""),
};

// Named by the engine when one is known, else by the lane alone.
VramItem lane_row(const char* id, std::uint64_t bytes, State state, const char* engine = nullptr) {
  // The flags follow from the state: a lane that is down is unloaded and can be loaded, and one
  // that is starting or ready can be reloaded. No lane offers unloading.
  const bool down = state == State::down;
  std::string name = std::string(id) == "tts" ? "TTS" : "ASR";
  if (engine != nullptr) name += std::string(" \u00b7 ") + engine;
  return {id, name, std::string(id) == "tts" ? VramOwner::tts : VramOwner::asr, bytes, down, false, down, !down};
}
// Among the expected rows, only a model can be unloaded. The id carries the "ollama:" prefix,
// while the label is the bare name.
VramItem model_row(const std::string& name, std::uint64_t bytes) {
  return {"ollama:" + name, name, VramOwner::llm, bytes, false, true, false, false};
}
VramItem other_row(unsigned pid, const std::string& label, std::uint64_t bytes) {
  return {"other:" + std::to_string(pid), label, VramOwner::other, bytes, false, false, false, false};
}
// Memory the GPU reports as used that no other row accounts for.
VramItem leftover_row(std::uint64_t bytes) {
  return {"unattributed", "CUDA pool / driver overhead", VramOwner::unattributed, bytes, false, false, false, false};
}

// By default a lane is down, has no process and no engine name, so a table row can write it as {}.
struct Lane {
  State state = State::down;
  std::optional<std::uint32_t> pid;
  // The engine's answer to "/vram". It is scripted for every lane, but the summary reads it only
  // from a ready one.
  std::string vram_body = R"({"allocated_bytes":0})";
  std::optional<std::string> engine = std::nullopt;
};

struct Case {
  const char* what;
  std::vector<std::tuple<int, unsigned, std::uint64_t>> processes;  // graphics?, pid, bytes
  Lane tts;
  Lane asr;
  std::optional<std::string> ps;  // none: Ollama is not running
  std::vector<VramItem> want;
  // The GPU's used total, out of a capacity of 24 GiB. The leftover row is this less what the
  // other rows hold.
  std::uint64_t used = 20 * kGiB;
  // When false, the library path leads nowhere and both totals are expected to be zero.
  bool nvml = true;
  // Appended to the Ollama address to check that a path on it is dropped before "/api/ps" is
  // asked.
  std::string address_suffix{};
};

class Summary : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  VramSummary run(const Case& c) {
    // The table calls this repeatedly within one test, and processes added for one case would
    // otherwise show up in the next.
    reset();
    set_memory(24 * kGiB, c.used);
    for (const auto& [graphics, pid, bytes] : c.processes) add_process(graphics, pid, bytes);
    ollama.set_ps_body(c.ps.value_or(""));
    // The body is copied into the handler, which stays installed after the case is done.
    tts_engine.on("/vram", [body = c.tts.vram_body](const auto&) { return fakes::Reply::json(200, body); });
    asr_engine.on("/vram", [body = c.asr.vram_body](const auto&) { return fakes::Reply::json(200, body); });
    // The fake Ollama runs throughout. A case without it is made by asking an address that refuses
    // connections.
    const std::string address = (c.ps ? ollama.address() : closed_address) + c.address_suffix;
    SummarySources sources;
    sources.nvml = c.nvml ? std::string(DOZEZ_FAKE_NVML) : "/no/such/libnvidia-ml.so.1";
    // A fixed list makes the trees and labels independent of what runs on the machine.
    sources.processes = [] { return kSnapshot; };
    sources.ollama_limit = std::chrono::seconds(2);
    return fakes::run_for(rt, summary(address, {c.tts.state, c.tts.pid, endpoint(tts_engine), c.tts.engine},
                                      {c.asr.state, c.asr.pid, endpoint(asr_engine), c.asr.engine}, sources));
  }

  static std::string endpoint(const fakes::HttpServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

  platform::SharedLibrary lib = platform::SharedLibrary::open(DOZEZ_FAKE_NVML).value();
  void (*reset)() = lib.function<void (*)()>("fake_nvml_reset");
  void (*set_memory)(unsigned long long, unsigned long long) =
      lib.function<void (*)(unsigned long long, unsigned long long)>("fake_nvml_set_memory");
  void (*add_process)(int, unsigned, unsigned long long) =
      lib.function<void (*)(int, unsigned, unsigned long long)>("fake_nvml_add_process");

  runtime::Runtime rt{2};
  fakes::FakeOllama ollama;
  fakes::HttpServer tts_engine;
  fakes::HttpServer asr_engine;
  // The socket is a temporary that serves to pick a free port. It is gone once the member is
  // initialised, so nothing listens there.
  std::string closed_address = "http://127.0.0.1:" + std::to_string(testing::LoopbackSocket(false).port());
};

// Rows come in the order models, TTS, ASR, other processes, leftover, with the largest first
// inside a group and equal sizes in the order given. A lane that is warming, or ready but
// reporting 0, is charged its process tree: 1 GiB for pid 100 and 3 GiB for its child 101 make 4
// GiB. The leftover is then 20 GiB - 4 GiB - 700 MiB.
TEST_F(Summary, RowsFromEverySource) {
  const std::string one_model = R"({"models":[{"name":"llama3.2:1b","size_vram":2147483648}]})";
  // Two cases need care. With a model loaded, pids 300, 301 and 302 are left out, since the model
  // row already stands for them: 20 - 2 - 1 leaves 17 GiB. In the 50 MiB case, the process one
  // byte short gets no row, and its bytes do not turn up as leftover either.
  const Case cases[] = {
      {"no NVML: zeros and no leftover; lanes and models still shown",
       {{0, 400, kGiB}},
       {},
       {},
       one_model,
       {model_row("llama3.2:1b", 2 * kGiB), lane_row("tts", 0, State::down), lane_row("asr", 0, State::down)},
       20 * kGiB,
       false},
      {"both lanes off with nothing on their ports",
       {},
       {},
       {},
       R"({"models":[]})",
       {lane_row("tts", 0, State::down), lane_row("asr", 0, State::down), leftover_row(20 * kGiB)}},
      {"a warming lane is charged its tree, child included; a warm one reporting 0 its tree too",
       {{0, 100, kGiB}, {0, 101, 3 * kGiB}, {1, 200, 700 * kMiB}},
       {State::starting, 100, R"({"allocated_bytes":999})"},
       {State::ready, 200, R"({"allocated_bytes":0})"},
       R"({"models":[]})",
       {lane_row("tts", 4 * kGiB, State::starting), lane_row("asr", 700 * kMiB, State::ready),
        leftover_row(20 * kGiB - 4 * kGiB - 700 * kMiB)}},
      {"a warm lane's own figure stands, whatever its tree holds",
       {{0, 100, kGiB}, {0, 101, 3 * kGiB}},
       {State::ready, 100, R"({"allocated_bytes":3000000000})"},
       {State::ready, std::nullopt, R"({"allocated_bytes":"x"})"},
       R"({"models":[]})",
       {lane_row("tts", 3'000'000'000, State::ready), lane_row("asr", 0, State::ready),
        leftover_row(20 * kGiB - 3'000'000'000)}},
      {"lanes named by their engines, up or down",
       {},
       {State::ready, 100, R"({"allocated_bytes":0})", "espeak-ng"},
       {State::down, std::nullopt, R"({"allocated_bytes":0})", "PocketSphinx"},
       R"({"models":[]})",
       {lane_row("tts", 0, State::ready, "espeak-ng"), lane_row("asr", 0, State::down, "PocketSphinx"),
        leftover_row(20 * kGiB)}},
      {"Ollama down: its runtime is just another process",
       {{0, 300, 2 * kGiB}},
       {},
       {},
       std::nullopt,
       {lane_row("tts", 0, State::down), lane_row("asr", 0, State::down), other_row(300, "ollama", 2 * kGiB),
        leftover_row(18 * kGiB)}},
      {"Ollama holding a model hides its runtime's processes",
       {{0, 300, 2 * kGiB}, {0, 301, kGiB}, {1, 302, kGiB}, {0, 400, kGiB}},
       {},
       {},
       one_model,
       {model_row("llama3.2:1b", 2 * kGiB), lane_row("tts", 0, State::down), lane_row("asr", 0, State::down),
        other_row(400, "game", kGiB), leftover_row(17 * kGiB)}},
      {"a model without size_vram holds 0",
       {},
       {},
       {},
       R"({"models":[{"name":"a"},{"name":"b","size_vram":5}]})",
       {model_row("b", 5), model_row("a", 0), lane_row("tts", 0, State::down), lane_row("asr", 0, State::down),
        leftover_row(20 * kGiB - 5)}},
      {"50 MiB is listed, a byte less is not; labels from image, kernel name or pid",
       {{0, 401, 52'428'799}, {0, 402, 52'428'800}, {0, 500, 60 * kMiB}, {1, 600, 70 * kMiB}},
       {},
       {},
       R"({"models":[]})",
       {lane_row("tts", 0, State::down), lane_row("asr", 0, State::down), other_row(600, "pid 600", 70 * kMiB),
        other_row(500, "kworker", 60 * kMiB), other_row(402, "edge", 52'428'800)},
       52'428'800 + 52'428'799 + 130 * kMiB},
      {"attributed above used: no leftover; rows sorted by owner, then largest first",
       {{0, 400, kGiB}, {1, 402, 2 * kGiB}, {0, 100, 100 * kMiB}},
       {State::starting, 100},
       {},
       R"({"models":[{"name":"small","size_vram":1},{"name":"big","size_vram":9},{"name":"twin","size_vram":1}]})",
       {model_row("big", 9), model_row("small", 1), model_row("twin", 1), lane_row("tts", 100 * kMiB, State::starting),
        lane_row("asr", 0, State::down), other_row(402, "edge", 2 * kGiB), other_row(400, "game", kGiB)},
       kGiB},
      {"an Ollama base address ending in /v1/ is asked at its root",
       {},
       {},
       {},
       one_model,
       {model_row("llama3.2:1b", 2 * kGiB), lane_row("tts", 0, State::down), lane_row("asr", 0, State::down),
        leftover_row(18 * kGiB)},
       20 * kGiB,
       true,
       "/v1/"},
  };
  for (const Case& c : cases) {
    const VramSummary got = run(c);
    EXPECT_EQ(got.total_used_bytes, c.nvml ? c.used : 0) << c.what;
    EXPECT_EQ(got.total_capacity_bytes, c.nvml ? 24 * kGiB : 0) << c.what;
    // On a mismatch the whole summary is printed as indented JSON, next to the description of the
    // case.
    EXPECT_EQ(got.items, c.want) << c.what << "\n" << got.to_json().dump(1);
  }
}

// An engine that is still starting is not sent a request at all, and a ready one is asked exactly
// once per summary.
TEST_F(Summary, OnlyAReadyLaneIsAskedItsFigure) {
  Case c{"", {{0, 100, kGiB}}, {State::starting, 100}, {State::ready, 200}, R"({"models":[]})", {}};
  run(c);
  EXPECT_TRUE(tts_engine.requests_to("/vram").empty());
  EXPECT_EQ(asr_engine.requests_to("/vram").size(), 1u);
}

// The server takes the request and never answers, so the 300 ms limit has to end the wait. The
// rest of the summary still arrives: both lanes, passed as {}, count as down, and the missing
// library gives zero totals and no leftover row.
TEST_F(Summary, SilentOllamaGivesNoModelRowsWithinItsLimit) {
  fakes::HttpServer silent;
  silent.on("/api/ps", [](const auto&) { return fakes::Reply::hang(); });
  SummarySources sources;
  sources.nvml = "/no/such/libnvidia-ml.so.1";
  sources.processes = [] { return kSnapshot; };
  sources.ollama_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const VramSummary got = fakes::run_for(rt, summary(silent.url(), {}, {}, sources));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(got.items, (std::vector<VramItem>{lane_row("tts", 0, State::down), lane_row("asr", 0, State::down)}));
  EXPECT_EQ(got.to_json().dump(),
            R"({"totalUsedBytes":0,"totalCapacityBytes":0,"items":[)"
            R"({"id":"tts","name":"TTS","role":"tts","bytes":0,"unloaded":true,"canUnload":false,"canLoad":true,"canReload":false},)"
            R"({"id":"asr","name":"ASR","role":"asr","bytes":0,"unloaded":true,"canUnload":false,"canLoad":true,"canReload":false}]})");
}

// Pid 7 is in both lists with 100 and 300 and gets the larger, not the sum of 400. The all-ones
// value, which stands for a figure that is not available, becomes 0 while its pid stays in the
// result.
TEST_F(Summary, NvmlProcessListsKeepEachProcessLargerFigure) {
  add_process(0, 7, 100);
  add_process(1, 7, 300);
  add_process(1, 8, ~0ull);  // not available
  add_process(0, 9, 5);
  const GpuMemory got = gpu_memory(DOZEZ_FAKE_NVML);
  EXPECT_EQ(got.used_bytes, 3221225472ull);
  EXPECT_EQ(got.total_bytes, 25769803776ull);
  EXPECT_EQ(got.process_bytes, (ProcessBytes{{7, 300}, {8, 0}, {9, 5}}));
  // None of these pids is in the snapshot, so the labels fall back to the number. The rows come in
  // pid order here, not by size.
  EXPECT_EQ(gpu_process_memory(DOZEZ_FAKE_NVML, kSnapshot),
            (std::vector<GpuProcessRow>{{"pid 7", 7, 300}, {"pid 8", 8, 0}, {"pid 9", 9, 5}}));
  // With the graphics query failing, the compute list still counts: pid 7 drops to its 100 there,
  // and pid 8, listed for graphics alone, disappears.
  lib.function<void (*)(const char*)>("fake_nvml_fail")("nvmlDeviceGetGraphicsRunningProcesses_v3");
  EXPECT_EQ(gpu_memory(DOZEZ_FAKE_NVML).process_bytes, (ProcessBytes{{7, 100}, {9, 5}}));
  EXPECT_EQ(gpu_memory("/no/such/libnvidia-ml.so.1"), GpuMemory{});
}

// A usable line starts with "pid_" and a number, with a bar before the value, and surrounding
// blanks are ignored. Lines for the same pid are added up: 104857600 + 52428800 = 157286400. A
// value that is no number counts as 0, but its pid is kept.
TEST(CounterLines, ParsedAsTheWindowsCounterWritesThem) {
  struct Row {
    const char* output;
    ProcessBytes want;
  };
  // Values lose their fraction, so 1.9 gives 1 and 12e-2 gives 0. A negative one becomes 0, and
  // 1e30 stops at the largest 64-bit value. A line without a bar or without digits after "pid_" is
  // skipped, as is a pid of 4294967296, one more than 32 bits can hold.
  const Row rows[] = {
      {"pid_1200_luid_0x0_0x1_phys_0|104857600\r\npid_1200_luid_0x0_0x2_phys_0|52428800\r\n", {{1200, 157'286'400}}},
      {"pid_abc_luid|100\nluid_0x0_pid_5|100\n  pid_77_luid_0x0_0x1_phys_0|n/a  \n", {{77, 0}}},
      {"pid_+8|1.9\npid_9|-4\npid_10|1e30\npid_11\npid_|3\npid_12|12e-2", {{8, 1}, {9, 0}, {10, ~0ull}, {12, 0}}},
      {"pid_4294967296_x|5\npid_4294967295_x|5", {{4294967295u, 5}}},
      {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_counter_lines(r.output), r.want) << r.output;
}

// A tree holds the given pid and its descendants at any depth: from 1 it reaches 301 through 300
// and so covers the whole snapshot. A pid that is not in the snapshot still gives a set with
// itself in it.
TEST(ProcessTrees, DescendantsAndLabels) {
  EXPECT_EQ(process_tree(100, kSnapshot), (std::set<std::uint32_t>{100, 101}));
  EXPECT_EQ(process_tree(1, kSnapshot).size(), kSnapshot.size());
  EXPECT_EQ(process_tree(999, kSnapshot), (std::set<std::uint32_t>{999}));
  // A child listed before its parent joins on a later pass.
  const ProcessSnapshot shuffled = {proc(3, 2, "c", ""), proc(2, 1, "b", ""), proc(1, 0, "a", "")};
  EXPECT_EQ(process_tree(1, shuffled), (std::set<std::uint32_t>{1, 2, 3}));

  // The label is the file name of the image, here "python3.11" and not the process name "python3".
  // Without an image the process name is used, and without an entry the pid.
  EXPECT_EQ(process_label(101, kSnapshot), "python3.11");
  EXPECT_EQ(process_label(500, kSnapshot), "kworker");
  EXPECT_EQ(process_label(600, kSnapshot), "pid 600");
  // Case and an ".exe" ending make no difference, but the name must match as a whole, so
  // "ollama-helper" is not taken for the runtime.
  EXPECT_TRUE(is_ollama_runtime("OLLAMA"));
  EXPECT_TRUE(is_ollama_runtime("Llama-Server.exe"));
  EXPECT_FALSE(is_ollama_runtime("ollama-helper"));
}

// Reads the machine's real process list, unlike the tests on the fixed snapshot.
TEST(ProcessTrees, ARunningProcessAndItsChild) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  // The ampersand puts sleep into a child process, and wait keeps the shell alive as its parent.
  // Together they make a tree of exactly two.
  options.args = {"-c", "sleep 30 & wait"};
  auto shell = platform::spawn(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  std::set<std::uint32_t> tree;
  // The child may appear some time after spawn returns, so the list is read again until it does.
  // The last reading stays in tree for the check below.
  dozez::testing::eventually([&] {
    tree = process_tree(static_cast<std::uint32_t>(shell->pid()));
    return tree.size() >= 2;
  });
  EXPECT_EQ(tree.size(), 2u);
  // Ending the shell alone would leave sleep running for up to 30 seconds. The wait then gives the
  // shell time to finish before the test returns.
  platform::end_process_tree(shell->pid());
  shell->wait_for(dozez::testing::kGenerousWait);
}

}  // namespace
}  // namespace dozez::vram
