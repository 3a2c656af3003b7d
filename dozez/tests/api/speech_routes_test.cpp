// Speaking and listening over a real connection: the lanes scripted through the lane runner, the
// engines stand-ins on loopback (a scripted server, and an engine whose every chunk waits for the
// test), a stand-in miner watching the voice hold, and at the end the repository's own engines.
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "asr/transcribe.hpp"
#include "fakes/http_server.hpp"
#include "fakes/run_for.hpp"
#include "mining/pause.hpp"
#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "sidecar/warm_up.hpp"
#include "support/engine_install.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "voice/synthesis.hpp"
#include "world/voice_ops.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::dozez::testing::eventually;
using ::dozez::testing::ScopedEnv;
using ::dozez::testing::TempDir;
using sidecar::RunAnswer;
using sidecar::SidecarLane;
using ::testing::HasSubstr;
using ::testing::Not;

// The number of voice holds in force. Each living VoiceHold adds one, and the miner may dispatch
// only at 0.
std::uint64_t held() { return mining::PAUSE.load(); }

// The staged clips in the temporary folder.
std::vector<fs::path> staged_in(const fs::path& folder) {
  // Finds the clips by the start of their names. The fixture points TMPDIR at its own folder, so
  // clips of other processes do not get into the count.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("vesk-asr-")) out.push_back(e.path());
  return out;
}

// A clip of `size` printable bytes that differ from place to place.
std::string clip_of(std::size_t size) {
  std::string out(size, 'a');
  // Steps through the alphabet by 7, giving a, h, o, v, c and so on. As 7 and 26 share no factor,
  // all 26 letters come up before the pattern repeats, so a shifted or cut clip differs from the
  // original. Letters alone also pass through JSON and trimming unchanged.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
  return out;
}

// The route's answer for this transcript.
std::string transcript(const std::string& text) {
  // Built and dumped by the JSON library, so the text is escaped as JSON needs and can be compared
  // with a whole body.
  nlohmann::json out = nlohmann::json::object();
  out["text"] = text;
  return out.dump();
}

// The miner's loop without a GPU: before each batch it reads the hold, and dispatches only at 0.
class StandInMiner {
 public:
  StandInMiner()
      : thread_([this](std::stop_token stop) {
          // The hold is read again in each round, about a millisecond apart, so a change shows in
          // the count soon after it is made.
          while (!stop.stop_requested()) {
            if (mining::PAUSE.load() == 0) ++batches_;
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  std::uint64_t batches() const { return batches_.load(); }
  // Whether it dispatched nothing over `span`.
  bool idle_for(std::chrono::milliseconds span) const {
    // Compares the count before and after the wait. Over 100 ms the loop makes many rounds, and
    // one that found the hold at 0 would raise the count.
    const auto before = batches();
    std::this_thread::sleep_for(span);
    return batches() == before;
  }
  bool resumes() const {
    const auto before = batches();
    return eventually([&] { return batches() > before; });
  }

 private:
  // Declared before the thread, so it exists when the loop starts. On destruction the jthread goes
  // first: it asks the loop to stop and joins it while the counter is still there.
  std::atomic<std::uint64_t> batches_{0};
  std::jthread thread_;
};

// A text-to-speech engine whose streamed answer the test writes chunk by chunk: each chunk goes
// out only when the test says so, or a flood of chunks as fast as the reader takes them. It
// serves one connection at a time.
class GatedEngine {
 public:
  GatedEngine() : listener_(true) {
    // Started in the body and not in the initializer list: thread_ is declared before the mutex,
    // the queue and the flags, and serve() uses them at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~GatedEngine() {
    {
      // The flag and the shutdown share one lock with the close in serve(), so conn_ still names
      // the open connection here. The shutdown wakes a thread blocked in recv or send on it, and
      // notify_all wakes answer() if it is waiting for a command.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    changed_.notify_all();
    listener_.close();
    thread_.join();
  }
  std::string address() const { return listener_.address(); }

  // The three commands only join a queue that answer() works through in order, so a test may give
  // them before the request has arrived.
  void send(std::string chunk) { command({Command::chunk, std::move(chunk), 0}); }
  void finish() { command({Command::finish, {}, 0}); }
  // One queued command stands for the whole flood: a single chunk is kept and written `chunks`
  // times, so the test itself does not hold the full amount in memory.
  void flood(std::size_t chunks, std::size_t size) { command({Command::flood, std::string(size, 'x'), chunks}); }

  // The body of the request once one is in.
  std::string request_body() {
    std::unique_lock lock(mutex_);
    // Blocks until the daemon's request has been read in full. If none comes in time the result is
    // empty, and the caller's comparison fails.
    changed_.wait_for(lock, dozez::testing::kGenerousWait, [&] { return !body_.empty(); });
    return body_;
  }
  // Counts the data of chunks written in full to the socket, without the chunk framing. Data
  // counted here may still sit in a socket buffer.
  std::size_t bytes_sent() const { return sent_.load(); }
  // True once the daemon has closed its side of the connection.
  bool dropped_by_daemon() {
    return eventually([&] { return dropped_.load(); });
  }

 private:
  // data is used by chunk and flood, count by flood alone. finish needs neither.
  struct Command {
    enum Kind { chunk, finish, flood } kind;
    std::string data;
    std::size_t count;
  };

  void command(Command c) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(c));
    }
    changed_.notify_all();
  }

  bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop cuts off what went out and goes on.
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // end the test process. When the buffers are full the call blocks, and this is what holds a
      // flood back.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool write_chunk(int fd, const std::string& data) {
    char size[32];
    // HTTP chunk framing: the size in hexadecimal, a line end, the data, a line end. The 12 bytes
    // of {"index":0} and its newline go out under the size c. The data must not be empty, as a
    // chunk of size 0 is the end marker that finish writes.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    if (!write_all(fd, size) || !write_all(fd, data) || !write_all(fd, "\r\n")) return false;
    sent_ += data.size();
    return true;
  }

  // Reads the head and the Content-Length body.
  bool read_request(int fd) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      // The end of the head is looked for until it is found once. The body length is then read
      // from the 16 characters of "Content-Length: " onward, where stoul stops at the line end.
      // Without that header the body counts as empty. head_end moves past the blank line, so it
      // marks where the body starts.
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        head_end += 4;
      }
      if (head_end != std::string::npos && in.size() >= head_end + want) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    // Published under the lock, and only when the body is complete, so request_body() cannot see
    // half of it.
    body_ = in.substr(head_end, want);
    changed_.notify_all();
    return true;
  }

  void serve() {
    for (;;) {
      // The poll gives up after 50 ms, so an idle engine looks at stopping_ again soon and the
      // destructor's join does not hang.
      pollfd waiting{listener_.fd(), POLLIN, 0};
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (::poll(&waiting, 1, 50) != 1) continue;
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        conn_ = fd;
        // The flag belongs to one connection, so a new one starts with it cleared.
        dropped_ = false;
      }
      if (read_request(fd)) answer(fd);
      // Closing the descriptor and clearing conn_ happen under one lock. Otherwise the destructor
      // could shut down a number that the system has already given to something else.
      std::lock_guard lock(mutex_);
      ::close(fd);
      conn_ = -1;
    }
  }

  void answer(int fd) {
    // The head goes out before any command is awaited, so a test can read the daemon's own head
    // before it releases a chunk.
    if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return;
    // A second thread reads the connection, because this one is either waiting for a command or
    // blocked in send and would not notice the daemon leaving.
    std::thread watch([this, fd] {
      // The daemon's side closing shows as the end of the (otherwise silent) request stream.
      char b;
      while (::recv(fd, &b, 1, 0) > 0) {
      }
      {
        std::lock_guard lock(mutex_);
        // Set under the mutex although it is atomic, so that answer() cannot miss the change
        // between checking its condition and going to sleep. It is atomic because
        // dropped_by_daemon() reads it without the lock.
        dropped_ = true;
      }
      changed_.notify_all();
    });
    for (;;) {
      Command c;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || dropped_ || !commands_.empty(); });
        // Stopping ends the answer at once. After a drop the queued commands are still tried, and
        // the first write that fails ends the loop.
        if (stopping_ || (dropped_ && commands_.empty())) break;
        c = std::move(commands_.front());
        commands_.pop_front();
      }
      bool ok = true;
      if (c.kind == Command::chunk) ok = write_chunk(fd, c.data);
      if (c.kind == Command::flood)
        for (std::size_t i = 0; ok && i < c.count; ++i) ok = write_chunk(fd, c.data);
      // A chunk of size 0 and a blank line end a chunked body. Leaving the loop any other way
      // closes the connection without that marker.
      if (c.kind == Command::finish) ok = write_all(fd, "0\r\n\r\n");
      if (!ok || c.kind == Command::finish) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown just before makes the watcher's recv return. Without it the join would wait
    // until the daemon closed its side. The watcher sets dropped_ on this path too.
    watch.join();
  }

  ::dozez::testing::LoopbackSocket listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Command> commands_;
  std::string body_;
  bool stopping_ = false;
  int conn_ = -1;
  std::atomic<bool> dropped_{false};
  std::atomic<std::size_t> sent_{0};
};

// The daemon under test is real, while both lanes are scripted through tts_ and asr_ and both
// engine addresses lead to the one server engine_. Tests can thus count how often a lane was asked
// and how many requests reached an engine.
class SpeechRoutes : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    sidecar::install_lane_runner([this](SidecarLane lane) { return run_lane(lane); });
    testing::write_text(clip_, clip_of(2048));
  }
  void TearDown() override {
    // Every way out of a request gives its hold back.
    EXPECT_TRUE(eventually([] { return held() == 0; })) << "holds left: " << held();
    // The runner captures this fixture, so it has to be taken out before the fixture is gone.
    sidecar::install_lane_runner(nullptr);
    VeskApiTest::TearDown();
  }

  boost::asio::awaitable<RunAnswer> run_lane(SidecarLane lane) {
    // The lock guards the answers and counters against the test's thread. There is no co_await
    // while it is held, so the coroutine does not suspend with the mutex locked.
    std::lock_guard lock(lanes_mutex_);
    ++asked_[lane == SidecarLane::tts ? 0 : 1];
    co_return lane == SidecarLane::tts ? tts_ : asr_;
  }
  void lanes_answer(RunAnswer answer) {
    std::lock_guard lock(lanes_mutex_);
    // Gives both lanes the same answer. Until this is called they are ready.
    tts_ = asr_ = std::move(answer);
  }
  int lane_asked(SidecarLane lane) {
    std::lock_guard lock(lanes_mutex_);
    return asked_[lane == SidecarLane::tts ? 0 : 1];
  }

  // A loaded Vesk speaking with the test's clip.
  world::WorldPtr vesk_with_voice(std::uint32_t index = 0) {
    auto world = open_vesk(index);
    // Set straight in the World's state, so no settings route is involved. Tests without a voice
    // call open_vesk directly.
    world->state().lock()->settings.voice_path = clip_.string();
    return world;
  }

  Reply speak(const std::string& id, const nlohmann::json& body, const std::string& route = "speak") {
    return post_json("/v1/vesks/" + id + "/" + route, body.dump());
  }
  Reply listen(const std::string& id, const std::string& audio) {
    return connect().request("POST", "/v1/vesks/" + id + "/listen", {{"Content-Type", "audio/wav"}}, audio);
  }
  // The text the engine was asked to say by its last request to `path`.
  std::string text_sent(const std::string& path) {
    const auto requests = engine_.requests_to(path);
    if (requests.empty()) return "(nothing sent)";
    return nlohmann::json::parse(requests.back().body).at("text").get<std::string>();
  }
  void synthesize_answers(fakes::Reply reply) {
    // The reply is captured by value, so the handler can give it again after this call has
    // returned.
    engine_.on("/synthesize", [reply](const auto&) { return reply; });
  }
  void stream_answers(fakes::Reply reply) {
    engine_.on("/synthesize_stream", [reply](const auto&) { return reply; });
  }
  // The engine reads the staged file while the request is open and says what it read.
  void transcribe_echoes(fakes::Millis delay = 0ms) {
    // Echoing the file's content proves that the clip is on disk, complete, while the engine works
    // on it. A delay keeps the request open longer, so that tests can look at what is held in the
    // meantime.
    engine_.on("/transcribe", [delay](const fakes::RecordedRequest& r) {
      const auto path = nlohmann::json::parse(r.body).at("wav_path").get<std::string>();
      auto reply = fakes::Reply::json(200, nlohmann::json{{"text", testing::read_text(path)}}.dump());
      reply.head_delay = delay;
      return reply;
    });
  }

  std::mutex lanes_mutex_;
  RunAnswer tts_ = RunAnswer::ready();
  RunAnswer asr_ = RunAnswer::ready();
  int asked_[2] = {0, 0};
  // The order of these members matters, as they are built from top to bottom: the folder before
  // TMPDIR and the clip's path that lie in it, and the server before the two variables that carry
  // its port.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  fs::path clip_ = tmp_.path() / "voice.wav";
  fakes::HttpServer engine_;
  ScopedEnv voice_env_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(engine_.port())};
  ScopedEnv asr_env_{"VESKS_ASR", "127.0.0.1:" + std::to_string(engine_.port())};
};

// --- the order of checks ---

TEST_F(SpeechRoutes, AnUnknownIdIsNotFoundBeforeTheLaneIsAsked) {
  // Some Vesk has to be open for an unknown id to be a 404; with none open the answer is 423, as
  // the next test shows.
  open_vesk(0);
  open_vesk(1);
  EXPECT_EQ(speak("nobody", {{"text", "hi"}}).status, 404);
  EXPECT_EQ(speak("nobody", {{"text", "hi"}}, "speak/stream").status, 404);
  EXPECT_EQ(listen("nobody", clip_of(2048)).status, 404);
  EXPECT_EQ(lane_asked(SidecarLane::tts), 0);
  EXPECT_EQ(lane_asked(SidecarLane::asr), 0);
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(SpeechRoutes, ABadBodyIsRefusedEvenWhileLocked) {
  // No Vesk is open in this test. A body without text gives 422 and a complete one gives 423, so
  // the body is judged before the lookup, and neither request gets as far as the lane.
  EXPECT_EQ(speak("nobody", {{"raw", true}}).status, 422);
  EXPECT_EQ(speak("nobody", {{"text", "hi"}}).status, 423);
  EXPECT_EQ(listen("nobody", clip_of(2048)).status, 423);
  EXPECT_EQ(lane_asked(SidecarLane::tts), 0);
}

// The lane is checked before the voice: a Vesk without a clip still hears "warming" and not the
// bare 503 of the next test. A refused lane passes on its reason in the error field. In both cases
// no engine is contacted.
TEST_F(SpeechRoutes, AStartingLaneAnswersWarmingEvenWithoutAVoice) {
  auto world = open_vesk(0);  // no clip
  lanes_answer(RunAnswer::not_ready_yet());
  for (const std::string route : {"speak", "speak/stream"}) {
    const auto r = speak(world->vesk_id(), {{"text", "hi"}}, route);
    EXPECT_EQ(r.status, 503) << route;
    EXPECT_EQ(r.body, R"({"warming":true})") << route;
    EXPECT_EQ(r.header("content-type"), "application/json") << route;
  }
  EXPECT_EQ(listen(world->vesk_id(), clip_of(2048)).body, R"({"warming":true})");

  lanes_answer(RunAnswer::refused("the engine needs your consent"));
  const auto refused = speak(world->vesk_id(), {{"text", "hi"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"the engine needs your consent"})");
  EXPECT_EQ(listen(world->vesk_id(), clip_of(2048)).body, R"({"error":"the engine needs your consent"})");
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(SpeechRoutes, AReadyLaneAndNoClipIsABare503) {
  auto world = open_vesk(0);
  for (const std::string route : {"speak", "speak/stream"}) {
    const auto r = speak(world->vesk_id(), {{"text", "hi"}}, route);
    EXPECT_EQ(r.status, 503) << route;
    EXPECT_EQ(r.body, "") << route;
  }
  // One request for each route. The lane was asked both times, so the bare 503 comes from the
  // check after it.
  EXPECT_EQ(lane_asked(SidecarLane::tts), 2);
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(SpeechRoutes, SpeaksWithoutRawAndWithItsVoiceSwitchedOff) {
  auto world = vesk_with_voice();
  // The switch does not bar the routes: a direct request to speak is served with the voice off.
  ASSERT_EQ(world::set_voice(*world, false), world::SettingsWrite::Written);
  // The length is given because the bytes contain zeros, at which a plain literal would end: 8 for
  // RIFF and the size, 8 for WAVEdata and 3 of data make 19.
  const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEdata\xff\x00\x01", 19);
  synthesize_answers(fakes::Reply::text(200, wav, "audio/wav"));
  stream_answers(fakes::Reply::streamed({{0ms, "{\"index\":0}\n"}, {0ms, "{\"done\":true}\n"}}));

  const auto spoken = speak(world->vesk_id(), {{"text", "Hello there."}});
  EXPECT_EQ(spoken.status, 200);
  EXPECT_EQ(spoken.header("content-type"), "audio/wav");
  EXPECT_EQ(spoken.body, wav);  // unchanged, down to the zero byte
  const auto sent = engine_.requests_to("/synthesize").at(0).body;
  // Compared as whole text, so the engine is sent these two fields in this order and nothing more.
  EXPECT_EQ(sent, R"({"text":"Hello there.","voice_path":")" + clip_.string() + "\"}");

  const auto streamed = speak(world->vesk_id(), {{"text", "Hello there."}}, "speak/stream");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(streamed.body, "{\"index\":0}\n{\"done\":true}\n");
  EXPECT_EQ(engine_.requests_to("/synthesize_stream").at(0).body,
            R"({"text":"Hello there.","voice_path":")" + clip_.string() + "\"}");
}

// --- the text the engine is given ---

TEST_F(SpeechRoutes, TheTextAsTheEngineSawIt) {
  auto world = vesk_with_voice();
  synthesize_answers(fakes::Reply::text(200, "RIFF", "audio/wav"));
  stream_answers(fakes::Reply::streamed({{0ms, "{}\n"}}));
  struct Case {
    std::string text;
    bool raw;
    std::string speak;   // what speak sends
    std::string stream;  // what speak/stream sends
  };
  const std::string id = "qr7v2m9k4x8c3w6z5t1n";
  // A run of letters and digits is cut to six characters and an ellipsis when it has at least 16
  // of them and mixes both kinds. The 16 characters of abc123def456ghi7 are cut, the 15 of
  // abc123def456ghi are not, nor are 26 letters without a digit. The é breaks a run, which leaves
  // only 14 characters after it. With raw set, speak/stream keeps the id whole while speak still
  // cuts it.
  const std::vector<Case> cases = {
      {"send " + id + " now", true, "send qr7v2m… now", "send " + id + " now"},
      {"send " + id + " now", false, "send qr7v2m… now", "send qr7v2m… now"},
      {"abc123def456ghi7 abc123def456ghi abcdefghijklmnopqrstuvwxyz", false,
       "abc123… abc123def456ghi abcdefghijklmnopqrstuvwxyz", "abc123… abc123def456ghi abcdefghijklmnopqrstuvwxyz"},
      {"ab12é34cd56ef78gh90", false, "ab12é34cd56ef78gh90", "ab12é34cd56ef78gh90"},
      {"  padded text \n", false, "padded text", "padded text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speak(world->vesk_id(), {{"text", c.text}, {"raw", c.raw}}).status, 200) << c.text;
    EXPECT_EQ(text_sent("/synthesize"), c.speak) << c.text;
    EXPECT_EQ(speak(world->vesk_id(), {{"text", c.text}, {"raw", c.raw}}, "speak/stream").status, 200) << c.text;
    EXPECT_EQ(text_sent("/synthesize_stream"), c.stream) << c.text;
  }
}

TEST_F(SpeechRoutes, WhiteSpaceOnlyIsABare503AfterTheLaneCheck) {
  auto world = vesk_with_voice();
  for (const std::string route : {"speak", "speak/stream"}) {
    const auto r = speak(world->vesk_id(), {{"text", " \t\n\u3000"}}, route);
    EXPECT_EQ(r.status, 503) << route;
    EXPECT_EQ(r.body, "") << route;
  }
  // The lane was asked once for each route, yet no request reached the engine: the text is empty
  // once trimmed, U+3000 included.
  EXPECT_EQ(lane_asked(SidecarLane::tts), 2);
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(SpeechRoutes, EngineRefusalsAreBare503WithNoneOfTheirBody) {
  auto world = vesk_with_voice();
  for (int status : {404, 500}) {
    // The same detail is given with both statuses, and the empty bodies below show that none of it
    // gets through to the caller.
    synthesize_answers(fakes::Reply::text(status, "engine secret detail"));
    stream_answers(fakes::Reply::text(status, "engine secret detail"));
    for (const std::string route : {"speak", "speak/stream"}) {
      const auto r = speak(world->vesk_id(), {{"text", "hi"}}, route);
      EXPECT_EQ(r.status, 503) << route << " " << status;
      EXPECT_EQ(r.body, "") << route << " " << status;
    }
  }
  engine_.stop();  // nobody answers at all
  for (const std::string route : {"speak", "speak/stream"}) EXPECT_EQ(speak(world->vesk_id(), {{"text", "hi"}}, route).status, 503);
}

// --- streaming ---

TEST_F(SpeechRoutes, TheStreamIsRelayedChunkByChunkAndUnchanged) {
  auto world = vesk_with_voice();
  GatedEngine gated;
  // Replaces the address set by the fixture for the rest of this test. It is declared after the
  // engine, so it is undone before the engine goes.
  ScopedEnv voice{"VESKS_VOICE", gated.address()};
  auto browser = connect();
  // Sent by hand and not through speak(), which returns only with the whole answer, while this
  // test has to act between the chunks.
  browser.send(browser.build("POST", "/v1/vesks/" + world->vesk_id() + "/speak/stream",
                             {{"Content-Type", "application/json"}}, R"({"text":"One. Two."})"));
  EXPECT_EQ(gated.request_body(), R"({"text":"One. Two.","voice_path":")" + clip_.string() + "\"}");
  EXPECT_THAT(browser.read_until("\r\n\r\n"), HasSubstr("application/x-ndjson"));

  gated.send("{\"index\":0,\"audio\":\"AAEC\"}\n");
  // The browser has the first chunk while the engine still holds the second back.
  EXPECT_THAT(browser.read_until("\"AAEC\"}\n"), HasSubstr("{\"index\":0,"));
  EXPECT_EQ(held(), 1u);
  gated.send("{\"index\":1,\"audio\":\"/+8=\"}\n");
  EXPECT_THAT(browser.read_until("\"/+8=\"}\n"), HasSubstr("{\"index\":1,"));
  gated.finish();
  // Reads up to the end marker and finds no JSON before it, so the relay added nothing after the
  // last chunk.
  EXPECT_THAT(browser.read_until("0\r\n\r\n"), Not(HasSubstr("{")));
  // Checked without waiting: the hold must be given back by the time the browser sees the end
  // marker.
  EXPECT_EQ(held(), 0u);
}

TEST_F(SpeechRoutes, ManyPiecesArriveUnchanged) {
  auto world = vesk_with_voice();
  std::vector<fakes::Reply::Part> parts;
  std::string whole;
  for (int i = 0; i < 50; ++i) {
    // The pieces grow from 100 to 1,913 letters and only every tenth is delayed, so the reads
    // between engine and browser may split or join them. The joined body is what must match, not
    // the cuts between chunks.
    std::string piece = "{\"index\":" + std::to_string(i) + ",\"audio\":\"" + std::string(100 + i * 37, 'A' + i % 26) + "\"}\n";
    whole += piece;
    parts.push_back({i % 10 == 0 ? 5ms : 0ms, std::move(piece)});
  }
  stream_answers(fakes::Reply::streamed(parts));
  const auto r = speak(world->vesk_id(), {{"text", "go"}}, "speak/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, whole);
}

TEST_F(SpeechRoutes, AnEngineThatBreaksOffCutsTheConnection) {
  auto world = vesk_with_voice();
  stream_answers(fakes::Reply::streamed({{0ms, "{\"index\":0}\n"}, {20ms, "{\"index\":1}\n"}}, fakes::Reply::End::drop));
  auto browser = connect();
  browser.send(browser.build("POST", "/v1/vesks/" + world->vesk_id() + "/speak/stream",
                             {{"Content-Type", "application/json"}}, R"({"text":"hi"})"));
  // The status has gone out before the engine breaks off, so it stays 200, and the missing end
  // marker is the only sign left to give.
  EXPECT_THAT(browser.read_until("\r\n\r\n"), HasSubstr("200 OK"));
  std::string rest;
  ASSERT_TRUE(browser.closed_by_server(&rest));
  EXPECT_THAT(rest, HasSubstr("{\"index\":1}\n"));
  EXPECT_THAT(rest, Not(HasSubstr("0\r\n\r\n")));  // no end marker: the browser knows it is broken
}

TEST_F(SpeechRoutes, ABrowserLeavingHalfwayLetsTheEngineAndTheMinerGo) {
  auto world = vesk_with_voice();
  GatedEngine gated;
  ScopedEnv voice{"VESKS_VOICE", gated.address()};
  StandInMiner miner;
  auto browser = connect();
  browser.send(browser.build("POST", "/v1/vesks/" + world->vesk_id() + "/speak/stream",
                             {{"Content-Type", "application/json"}}, R"({"text":"hi"})"));
  gated.request_body();
  gated.send("{\"index\":0}\n");
  // Reading the first piece proves that the stream is running, so the pause checked next falls in
  // the middle of it.
  browser.read_until("{\"index\":0}\n");
  EXPECT_TRUE(miner.idle_for(100ms));
  browser.close();
  // Closing the browser's side must travel through the daemon to the engine. The hold and the
  // miner follow, each awaited because the daemon needs a moment to notice.
  EXPECT_TRUE(gated.dropped_by_daemon());
  EXPECT_TRUE(eventually([] { return held() == 0; }));
  EXPECT_TRUE(miner.resumes());
}

TEST_F(SpeechRoutes, ASlowBrowserHoldsTheEngineBackInsteadOfFillingMemory) {
  auto world = vesk_with_voice();
  GatedEngine gated;
  ScopedEnv voice{"VESKS_VOICE", gated.address()};
  auto browser = connect();
  browser.send(browser.build("POST", "/v1/vesks/" + world->vesk_id() + "/speak/stream",
                             {{"Content-Type", "application/json"}}, R"({"text":"hi"})"));
  gated.request_body();
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 1536;  // 96 MiB, far more than the sockets between can hold
  gated.flood(kChunks, kChunk);
  // The browser reads nothing: the engine gets only as far as the socket buffers let it.
  std::size_t before = 0;
  // The flow counts as stalled when two looks at least 200 ms apart show the same count above
  // zero. Asking for more than zero keeps a flood that has not started from passing as a stall.
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = gated.bytes_sent();
    const bool still = now > 0 && now == before;
    before = now;
    std::this_thread::sleep_for(200ms);
    return still;
  }, 20s));
  // Half of the flood is 48 MiB. A daemon that read on without regard to the browser would take in
  // the full 96 MiB.
  EXPECT_LT(gated.bytes_sent(), kChunk * kChunks / 2) << "the daemon read the engine ahead of the browser";
  browser.close();
  // The engine is blocked in the middle of a write here, so its watcher thread is what notices the
  // daemon leaving.
  EXPECT_TRUE(gated.dropped_by_daemon());
}

// --- listening ---

TEST_F(SpeechRoutes, ListenAnswersWhatTheEngineReadFromTheStagedFile) {
  auto world = open_vesk(0);  // listening needs no voice
  transcribe_echoes();
  // 1024 bytes is the shortest recording accepted; the next test sends one byte less.
  const std::string audio = clip_of(1024);
  const auto r = listen(world->vesk_id(), audio);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, transcript(audio));
  const auto sent = nlohmann::json::parse(engine_.requests_to("/transcribe").at(0).body);
  EXPECT_EQ(sent.at("initial_prompt").get<std::string>(), asr::vocabulary_prompt());
  EXPECT_THAT(engine_.requests_to("/transcribe").at(0).body, HasSubstr(R"("initial_prompt":"This is a conversation with a Vesk — a sovereign AI agent)"));
  EXPECT_TRUE(staged_in(tmp_.path()).empty());
}

TEST_F(SpeechRoutes, AShortRecordingIsRefusedWithoutAFile) {
  auto world = open_vesk(0);
  transcribe_echoes();
  const auto r = listen(world->vesk_id(), clip_of(1023));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(staged_in(tmp_.path()).empty());
  EXPECT_EQ(engine_.request_count(), 0u);
}

// A reply that is valid JSON counts as heard, whatever its shape. The text is trimmed, and where
// it is missing, not a string, or the reply is no object, the transcript is empty with status 200.
// Broken JSON is a failure, which the next test covers.
TEST_F(SpeechRoutes, TranscriptReadings) {
  auto world = open_vesk(0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"text":"  hello there \n"})", R"({"text":"hello there"})"},
      {R"({"words":[]})", R"({"text":""})"},
      {R"({"text":7})", R"({"text":""})"},
      {R"("a bare string")", R"({"text":""})"},
  };
  for (const auto& [reply, answer] : cases) {
    engine_.on("/transcribe", [reply](const auto&) { return fakes::Reply::json(200, reply); });
    const auto r = listen(world->vesk_id(), clip_of(2048));
    EXPECT_EQ(r.status, 200) << reply;
    EXPECT_EQ(r.body, answer) << reply;
  }
}

TEST_F(SpeechRoutes, EngineFailuresAreBare503AndTheFileIsGone) {
  auto world = open_vesk(0);
  const std::vector<fakes::Reply> failures = {fakes::Reply::text(500, "whisper exploded"), fakes::Reply::close(),
                                              fakes::Reply::json(200, "{\"text\":")};
  for (const auto& failure : failures) {
    engine_.on("/transcribe", [failure](const auto&) { return failure; });
    const auto r = listen(world->vesk_id(), clip_of(2048));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(staged_in(tmp_.path()).empty());
  }
  // One request for each failure: a failed transcription is not tried again, not even after a
  // closed connection.
  EXPECT_EQ(engine_.requests_to("/transcribe").size(), failures.size());
}

TEST_F(SpeechRoutes, TwoListensAtOnceStageTwoFiles) {
  auto world = open_vesk(0);
  // The delay keeps the first request open while the second comes in, so both clips are staged at
  // the same time.
  transcribe_echoes(300ms);
  // The lengths differ, so an answer made from the other request's file would not match.
  const std::string first = clip_of(1500), second = clip_of(3000);
  auto a = std::async(std::launch::async, [&] { return listen(world->vesk_id(), first); });
  auto b = std::async(std::launch::async, [&] { return listen(world->vesk_id(), second); });
  EXPECT_EQ(a.get().body, transcript(first));
  EXPECT_EQ(b.get().body, transcript(second));
  const auto requests = engine_.requests_to("/transcribe");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(nlohmann::json::parse(requests[0].body).at("wav_path"), nlohmann::json::parse(requests[1].body).at("wav_path"));
  EXPECT_TRUE(staged_in(tmp_.path()).empty());
}

TEST_F(SpeechRoutes, ADroppedListenGivesItsHoldBackAndLeavesNoFile) {
  auto world = open_vesk(0);
  std::promise<std::string> staged;
  auto staged_path = staged.get_future();
  std::once_flag once;
  engine_.on("/transcribe", [&](const fakes::RecordedRequest& r) {
    // A promise takes a value only once, so a second request to the handler must not set it again.
    std::call_once(once, [&] { staged.set_value(nlohmann::json::parse(r.body).at("wav_path").get<std::string>()); });
    auto reply = fakes::Reply::json(200, R"({"text":"too late"})");
    reply.head_delay = 400ms;
    return reply;
  });
  StandInMiner miner;
  {
    auto browser = connect();
    browser.send(browser.build("POST", "/v1/vesks/" + world->vesk_id() + "/listen", {}, clip_of(2048)));
    // The engine has the request now and answers only after 400 ms, which leaves time to check the
    // file, the hold and the miner before the browser leaves.
    ASSERT_EQ(staged_path.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
    EXPECT_TRUE(fs::exists(staged_path.get()));
    EXPECT_EQ(held(), 1u);
    EXPECT_TRUE(miner.idle_for(100ms));
    browser.close();
  }
  EXPECT_TRUE(eventually([] { return held() == 0; }));
  EXPECT_TRUE(eventually([&] { return staged_in(tmp_.path()).empty(); }));
  EXPECT_TRUE(miner.resumes());
}

// --- the hold ---

TEST_F(SpeechRoutes, OverlappingRequestsKeepTheMinerPausedUntilTheLastEnds) {
  auto world = vesk_with_voice();
  GatedEngine gated;
  ScopedEnv voice{"VESKS_VOICE", gated.address()};
  transcribe_echoes(200ms);
  StandInMiner miner;
  auto browser = connect();
  browser.send(browser.build("POST", "/v1/vesks/" + world->vesk_id() + "/speak/stream",
                             {{"Content-Type", "application/json"}}, R"({"text":"hi"})"));
  gated.request_body();
  gated.send("{}\n");
  // With a piece received, the stream surely has its hold, so the second unit seen below is the
  // listen's.
  browser.read_until("{}\n");

  auto heard = std::async(std::launch::async, [&] { return listen(world->vesk_id(), clip_of(2048)); });
  ASSERT_TRUE(eventually([] { return held() == 2; }));
  EXPECT_EQ(heard.get().status, 200);
  // The listen gives back its own unit and no more; the stream's is still counted.
  EXPECT_EQ(held(), 1u);
  EXPECT_TRUE(miner.idle_for(100ms));  // the stream still runs

  gated.finish();
  browser.read_until("0\r\n\r\n");
  EXPECT_EQ(held(), 0u);
  EXPECT_TRUE(miner.resumes());
}

// A type of its own, so that EXPECT_THROW cannot be satisfied by some other runtime_error from the
// code around it.
struct SynthesisBroke : std::runtime_error {
  SynthesisBroke() : std::runtime_error("the engine's reply broke the parser") {}
};

TEST(VoiceHold, EveryWayOutGivesExactlyItsUnitBack) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  // The counter is shared by the whole process, so the exact counts below hold only if earlier
  // tests left nothing behind.
  ASSERT_EQ(held(), 0u);
  runtime::Runtime rt(1);
  // An exception thrown while the voice work is awaited.
  auto throws = []() -> asio::awaitable<void> {
    mining::VoiceHold hold;
    // The short wait makes the coroutine suspend first, so the exception is thrown after a resume
    // and the hold has to be released as the coroutine unwinds.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw SynthesisBroke();
  };
  EXPECT_THROW(fakes::run_for(rt, throws()), SynthesisBroke);
  EXPECT_EQ(held(), 0u);

  // A request dropped while it waits: its work is cancelled mid-await.
  auto waits = []() -> asio::awaitable<void> {
    mining::VoiceHold hold;
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto dropped = [&]() -> asio::awaitable<bool> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    // The || operator cancels the loser as soon as one side finishes, and returns once both have
    // ended. Index 1 means the 20 ms timer won against the one-hour wait. The cancelled coroutine
    // has ended by then, so the hold can be checked at once.
    auto first = co_await (waits() || soon.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(fakes::run_for(rt, dropped()));
  EXPECT_EQ(held(), 0u);

  {
    mining::VoiceHold one;
    mining::VoiceHold two;
    // Holds add up, so overlapping requests each count, and the end of the scope gives back both.
    EXPECT_EQ(held(), 2u);
  }
  EXPECT_EQ(held(), 0u);
}

// --- the repository's own engines ---

class SpeechRoundTrips : public VeskApiTest {
 protected:
  // The order counts: the engines are installed and consent is recorded before discovery runs, and
  // the registry is built from what discovery found.
  void SetUp() override {
    VeskApiTest::SetUp();
    fs::create_directories(sidecar::log_dir(data()));
    // Discovery looks in the folder that holds the data directory.
    testing::install_engine(data().parent_path(), SidecarLane::tts, DOZEZ_TTS_ENGINE);
    testing::install_engine(data().parent_path(), SidecarLane::asr, DOZEZ_ASR_ENGINE);
    sidecar::record_download_consent(data(), SidecarLane::tts);
    sidecar::record_download_consent(data(), SidecarLane::asr);
    settings::DaemonConfig found{sidecar::discover_lane(data(), SidecarLane::tts, tts_port_, 600),
                                 sidecar::discover_lane(data(), SidecarLane::asr, asr_port_, 300)};
    lanes_ = std::make_unique<sidecar::SidecarRegistry>(data(), found, runtime::steady_clock());
    // Empty GPU figures, so the result does not depend on the graphics card of the machine running
    // the test.
    lanes_->set_gpu_source([] { return vram::GpuStats{}; });
    sidecar::install_lane_runner([this](SidecarLane lane) { return sidecar::ensure_running(*lanes_, lane); });
    for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) {
      // The warm-up has 30 s and the run around it 40 s, so a slow engine is reported by the
      // warm-up's own error. A failed ASSERT in SetUp makes googletest skip the test body, but
      // TearDown still runs.
      auto warm = fakes::run_for(rt_, sidecar::ensure_warm(lane, 30s, *runtime::steady_clock()), 40s);
      ASSERT_TRUE(warm) << warm.error();
    }
  }
  void TearDown() override {
    // Taken out before the engines are stopped, so that no request can start a lane again through
    // the registry.
    sidecar::install_lane_runner(nullptr);
    for (SidecarLane lane : {SidecarLane::tts, SidecarLane::asr}) fakes::run_for(rt_, sidecar::stop(*lanes_, lane));
    VeskApiTest::TearDown();
  }

  TempDir clips_;
  // The ports are picked first because the two variables below are built from them. The registry
  // is given the same ports, so the routes look for each engine where it was started.
  unsigned short tts_port_ = ::dozez::testing::closed_loopback_port();
  unsigned short asr_port_ = ::dozez::testing::closed_loopback_port();
  ScopedEnv voice_env_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(tts_port_)};
  ScopedEnv asr_env_{"VESKS_ASR", "127.0.0.1:" + std::to_string(asr_port_)};
  std::unique_ptr<sidecar::SidecarRegistry> lanes_;
};

TEST_F(SpeechRoundTrips, WhatTheVeskSaysItHearsBack) {
  auto world = open_vesk(0);
  // The voice sample is made by the engine itself, so the test needs no recording of its own.
  auto clip = fakes::run_for(rt_, voice::synthesize_genesis("This is how I sound.", 1));
  ASSERT_TRUE(clip) << clip.error();
  const fs::path clip_path = clips_.path() / "clip.wav";
  testing::write_text(clip_path, std::string(clip->begin(), clip->end()));
  world->state().lock()->settings.voice_path = clip_path.string();

  const auto spoken = post_json("/v1/vesks/" + world->vesk_id() + "/speak",
                                R"({"text":"one two three four five"})");
  ASSERT_EQ(spoken.status, 200);
  EXPECT_EQ(spoken.header("content-type"), "audio/wav");
  // A WAV file starts with RIFF, then four bytes of size, then WAVE, hence the offsets 0 and 8.
  EXPECT_EQ(spoken.body.substr(0, 4), "RIFF");
  EXPECT_EQ(spoken.body.substr(8, 4), "WAVE");

  const auto heard = connect().request("POST", "/v1/vesks/" + world->vesk_id() + "/listen", {}, spoken.body);
  ASSERT_EQ(heard.status, 200);
  const std::string text = nlohmann::json::parse(heard.body).at("text").get<std::string>();
  // Counts the words found anywhere in the transcript and lets one be missed: "one two 3 four
  // five" scores 4 and passes.
  int words = 0;
  for (const char* word : {"one", "two", "three", "four", "five"}) words += text.find(word) != std::string::npos;
  EXPECT_GE(words, 4) << text;

  const auto streamed = post_json("/v1/vesks/" + world->vesk_id() + "/speak/stream",
                                  R"({"text":"I am here. I can hear you."})");
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type"), "application/x-ndjson");
  std::vector<nlohmann::json> lines;
  std::size_t at = 0;
  // Cuts the body at each newline. Afterwards `at` stands behind the last one, so its being equal
  // to the size proves that the final line was ended as well.
  for (std::size_t end; (end = streamed.body.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(nlohmann::json::parse(streamed.body.substr(at, end - at)));
  EXPECT_EQ(at, streamed.body.size());
  // One line for each of the two sentences, in order, and a last one that says done.
  ASSERT_EQ(lines.size(), 3u) << streamed.body;
  EXPECT_EQ(lines[0].value("text", ""), "I am here.");
  EXPECT_EQ(lines[1].value("text", ""), "I can hear you.");
  EXPECT_EQ(lines[2], nlohmann::json({{"done", true}}));
  EXPECT_EQ(held(), 0u);
}

}  // namespace
}  // namespace dozez::api::test
