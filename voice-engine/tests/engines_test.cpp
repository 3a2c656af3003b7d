// The two speech engines as the daemon meets them: started as programs on a free loopback port,
// asked over HTTP. Also the pieces beneath them that decide what they say.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include "audio.hpp"
#include "engine.hpp"
#include "engine_process.hpp"
#include "http_client/client.hpp"
#include "voice.hpp"

namespace voice_engine::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dozez::http_client::Client;
using dozez::http_client::ClientRequest;
using dozez::http_client::ClientResponse;

// ---- launch arguments ----

TEST(LaunchArguments, TakesTheDaemonsCommandAndRefusesTheRest) {
  // The arguments both engines take. The model size is added on top for the speech recognizer,
  // whose set accepts it.
  const std::vector<std::string> base = {"--port", "7071", "--host", "127.0.0.1", "--logs-dir", "/d/logs"};
  auto asr = base;
  asr.insert(asr.end(), {"--model-size", "small"});
  const auto parsed = parse_launch(asr, {.model_size = true});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->port, 7071);
  EXPECT_EQ(parsed->host, "127.0.0.1");
  EXPECT_EQ(parsed->logs_dir, "/d/logs");
  EXPECT_EQ(parsed->model_size, "small");

  struct Case {
    std::vector<std::string> args;
    ArgumentSet accepted;
    std::string error;
  };
  // The first row is the very list that parsed above, refused because its set accepts the voices
  // folder instead of the model size. "+80" shows that a port must be bare digits, and 70000 that
  // it is checked against 65535.
  const std::vector<Case> refused = {
      {asr, {.voices_dir = true}, "unknown argument --model-size"},
      {{"--port"}, {}, "--port needs a value"},
      {{"--port", "70000"}, {}, "--port must be a number from 0 to 65535, not 70000"},
      {{"--port", "+80"}, {}, "--port must be a number from 0 to 65535, not +80"},
      {{"--host", "127.0.0.1"}, {}, "--port is required"},
      {{"--port", "1", "extra"}, {}, "unknown argument extra"},
  };
  for (const auto& c : refused) {
    const auto r = parse_launch(c.args, c.accepted);
    ASSERT_FALSE(r) << c.error;
    // Compares the whole message, so a change of wording in parse_launch has to be made here as
    // well.
    EXPECT_EQ(r.error(), c.error);
  }
}

// ---- audio and voices ----

Clip tone(double hz, double seconds, int rate = 22050) {
  // The parts add up to 0.7 at most, so to_pcm16 has nothing to clip. Both overtones are whole
  // multiples of hz, so the sum still repeats hz times a second and its pitch is known exactly.
  Clip c;
  c.rate = rate;
  for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
    // A voice-like tone: the fundamental with two overtones.
    const double t = double(i) / rate;
    c.samples.push_back(static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * hz * t) +
                                           0.2 * std::sin(4 * std::numbers::pi * hz * t) +
                                           0.1 * std::sin(6 * std::numbers::pi * hz * t)));
  }
  return c;
}

// A folder of its own for one test. Process id and object address make up the name, so neither
// test programs running side by side nor two objects alive in one program share files.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("voice-engine-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is handed to a reader.
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

TEST(Audio, WavWrittenIsReadBackAndResampled) {
  TempDir dir;
  const Clip c = tone(200, 0.5);
  const std::string wav = wav_bytes(to_pcm16(c.samples), c.rate);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  // A 44 byte header and two bytes per sample: half a second at 22050 Hz is 11025 samples, so
  // 22094 bytes.
  EXPECT_EQ(wav.size(), 44 + c.samples.size() * 2);
  const auto back = read_clip(dir.write("a.wav", wav));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rate, 22050);
  ASSERT_EQ(back->samples.size(), c.samples.size());
  // Going through 16 bits moves a sample by about 1/32768, far below the tolerance.
  EXPECT_NEAR(back->samples[100], c.samples[100], 1e-3);

  const auto at16k = resample(*back, 16000);
  ASSERT_TRUE(at16k);
  // 11025 samples at 22050 Hz should become 8000 at 16 kHz; the resampler may be off by two at the
  // ends.
  EXPECT_NEAR(double(at16k->samples.size()), c.samples.size() * 16000.0 / 22050, 2);

  // Neither plain text nor an empty file is audio, and both must give an error with words in it.
  for (const char* bytes : {"not audio at all, just some text", ""}) {
    const auto bad = read_clip(dir.write("bad.wav", bytes));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
  }
  EXPECT_FALSE(read_clip(dir.path / "missing.wav"));
}

// A clip written by libsndfile in `format` as `name` in `dir`, its frames interleaved; the file's
// bytes.
std::string sound_file(const TempDir& dir, const std::string& name, int format, int channels, int rate,
                       const std::vector<float>& frames) {
  const fs::path path = dir.path / name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // EXPECT rather than ASSERT, because the fatal form returns without a value and does not compile
  // in a function that returns a string. The check below leaves by hand.
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return {};
  // libsndfile counts frames, not floats: ten floats on two channels are five frames.
  sf_writef_float(file, frames.data(), static_cast<sf_count_t>(frames.size()) / channels);
  // Closing completes the header and flushes the samples, so it has to come before the file is
  // read back.
  sf_close(file);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Audio, FloatSamplesAreClippedAndWhatIsNotANumberIsSilence) {
  TempDir dir;
  const float inf = std::numeric_limits<float>::infinity();
  // Five stereo frames, which read_clip mixes to one channel by their mean. The loud ones end at 1
  // and -1, NaN and infinity count as 0, and the last gives (0.5 - 0.25) / 2 = 0.125.
  const std::vector<float> frames = {3.0f, 1.0f, -7.0f, -7.0f, std::nanf(""), 0.0f, inf, inf, 0.5f, -0.25f};
  sound_file(dir, "f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 8000, frames);
  const auto clip = read_clip(dir.path / "f.wav");
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->samples, (std::vector<float>{1.0f, -1.0f, 0.0f, 0.0f, 0.125f}));
}

// The clip readers size nothing by what a file claims: a FLAC header that says an hour on eight
// channels (5.5 GB of floats) in a few kilobytes, a clip at 1 Hz resampled to 16 kHz (6.4 GB).
// Run in a child whose address space may grow by 1 GiB at most.
TEST(Audio, NothingIsSizedByWhatAHeaderClaims) {
  TempDir dir;
  // A tenth of a second at 16 kHz, so the real file stays small whatever its header is made to
  // say.
  std::vector<float> tone_frames(1600);
  for (std::size_t i = 0; i < tone_frames.size(); ++i) tone_frames[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  std::string flac = sound_file(dir, "src.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 16000, tone_frames);
  ASSERT_EQ(flac.substr(0, 4), "fLaC");
  // STREAMINFO, 8 bytes from the start of its fields: 20 bits of rate, 3 of channels - 1, 5 of
  // bits per sample - 1, 36 of total samples.
  std::uint64_t packed = 0;
  // Byte 18 follows the 4 byte marker, the 4 byte block header and 10 bytes of block and frame
  // sizes. The fields are big-endian, so the first byte ends up highest; the cast keeps bytes
  // above 0x7F from spreading their sign.
  for (int i = 0; i < 8; ++i) packed = packed << 8 | static_cast<unsigned char>(flac[18 + i]);
  // The sample count fills bits 0 to 35 and channels minus one bits 41 to 43; the rate and the
  // sample size stay as they were. 172,000,000 samples on 8 channels at 4 bytes a float make the
  // 5.5 GB.
  packed = (packed & ~((std::uint64_t{7} << 41) | ((std::uint64_t{1} << 36) - 1))) | (std::uint64_t{7} << 41) |
           std::uint64_t{172'000'000};
  // Puts the bytes back from last to first, taking the lowest eight bits each time.
  for (int i = 7; i >= 0; --i, packed >>= 8) flac[18 + i] = static_cast<char>(packed & 0xFF);
  const fs::path claimed = dir.write("claimed.flac", flac);

  // Runs in the child that EXPECT_EXIT creates, so the memory limit does not touch the test
  // program itself.
  const auto capped = [&] {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first number in statm is the address space already in use, in pages. The limit is laid
    // on top of it, as a fixed one could fall below what the child starts with.
    const rlim_t most = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    const rlimit cap{most, most};
    ::setrlimit(RLIMIT_AS, &cap);
    (void)read_clip(claimed);
    // 100,000 samples at 1 Hz would become 1.6 billion floats. Had this or the read above tried to
    // reserve such a size, the limit would make the allocation throw and the child would not exit
    // with 0.
    const auto slow = resample(Clip{std::vector<float>(100'000, 0.1f), 1}, 16000);
    // The child has to end here, as EXPECT_EXIT demands. 0 means the resampler refused; 3 tells a
    // surprising success apart from a crash.
    std::exit(slow ? 3 : 0);
  };
  EXPECT_EXIT(capped(), ::testing::ExitedWithCode(0), "");
  // Ten samples would need little memory, so this refusal comes from the rate and not from the
  // clip's length.
  const auto slow = resample(Clip{std::vector<float>(10, 0.1f), 1}, 16000);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "resampling failed: 1 Hz is out of the resampler's range");
}

TEST(Voices, MedianPitchChoosesTheVoice) {
  for (const double hz : {95.0, 130.0, 210.0, 260.0}) {
    const auto found = median_pitch_hz(tone(hz, 1.0));
    ASSERT_TRUE(found) << hz;
    // The search uses whole sample periods at 16 kHz, so an exact match is impossible: 260 Hz has
    // a period of 61.5 samples, and 62 gives 258.1 Hz. Three percent allows for that but not for a
    // result an octave off.
    EXPECT_NEAR(*found, hz, hz * 0.03);
  }
  // Silence and an empty clip have no pitch, which must come back as nothing and not as a number.
  EXPECT_FALSE(median_pitch_hz(Clip{std::vector<float>(22050, 0.0f), 22050}));
  EXPECT_FALSE(median_pitch_hz(Clip{{}, 22050}));

  // The two lie on either side of 165 Hz, where the variants change from "m" to "f". Their pitch
  // settings come out as 30 and 75.
  const VoiceParams low = voice_for_pitch(100), high = voice_for_pitch(230);
  EXPECT_EQ(low.variant[0], 'm');
  EXPECT_EQ(high.variant[0], 'f');
  EXPECT_LT(low.pitch, high.pitch);
  // Both get variant "m6", but pitch 40 and 42: close speakers differ in pitch even when they
  // share a variant.
  EXPECT_NE(voice_for_pitch(120), voice_for_pitch(125));
  EXPECT_EQ(voice_for_pitch(std::nullopt), voice_for_pitch(std::nullopt));
}

TEST(Voices, ASeedAlwaysGrowsTheSameVoiceAndSeedsDiffer) {
  EXPECT_EQ(voice_for_seed(42), voice_for_seed(42));
  std::set<std::string> variants;
  std::set<int> pitches;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    const auto v = voice_for_seed(seed);
    variants.insert(v.variant);
    pitches.insert(v.pitch);
    // The limits follow from the remainders in voice_for_seed: 25 plus 0 to 50 for the pitch, 150
    // plus 0 to 40 for the rate.
    EXPECT_TRUE(v.pitch >= 25 && v.pitch <= 75 && v.rate >= 150 && v.rate <= 190) << seed;
  }
  // The low list holds eight variants, so more than eight proves that the seeds reach the high
  // list too.
  EXPECT_GT(variants.size(), 8u);
  EXPECT_GT(pitches.size(), 20u);
  EXPECT_NE(voice_for_seed(0), voice_for_seed(UINT64_MAX));
}

// ---- the programs ----

struct Running {
  // Held by pointer because EngineProcess can be neither copied nor moved, while Running is
  // returned by value. Letting go of it kills the child.
  std::unique_ptr<EngineProcess> process;
  std::string base;  // "http://127.0.0.1:{port}"
};

// Port 0 lets the system choose a free one, which is then read from the engine's output, so
// several engines can run at once. The engine listens by then but may still be loading; warms_up
// waits for that.
Running start(const std::string& program, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--port", "0", "--host", "127.0.0.1", "--logs-dir", fs::temp_directory_path()};
  args.insert(args.end(), extra.begin(), extra.end());
  Running r{std::make_unique<EngineProcess>(program, args), ""};
  const auto port = r.process->port();
  // The engine's own output goes into the message, as it is the best hint at why it did not start.
  // The throw also destroys r, which ends the child.
  if (!port) throw std::runtime_error("no port from " + program + ": " + r.process->output());
  r.base = "http://127.0.0.1:" + std::to_string(*port);
  return r;
}

ClientResponse get(const std::string& url) {
  ClientRequest req;
  req.url = url;
  req.total_timeout = 10s;
  auto res = Client().send(req);
  // Throws when no answer came at all. An HTTP error status is returned like any other, so tests
  // can check it.
  if (!res) throw std::runtime_error(res.error().message);
  return *res;
}

ClientResponse post(const std::string& url, const nlohmann::json& body) {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  // Longer than for get, since the answer may have to wait for speech to be synthesized or
  // recognized.
  req.total_timeout = 60s;
  dozez::http_client::set_json_body(req, body);
  auto res = Client().send(req);
  if (!res) throw std::runtime_error(res.error().message);
  return *res;
}

// Polls "/health" as the daemon does until the engine is ready; false after 30 s.
bool warms_up(const Running& r) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    // get throws when nothing answers, so the engine must serve this path while it is still
    // loading.
    const auto res = get(r.base + "/health");
    const auto body = nlohmann::json::parse(res.body);
    // Being ready and having the model loaded must go together; ready without a model counts as a
    // failed start.
    if (body.at("status") == "ready") return body.at("model_loaded") == true;
    EXPECT_EQ(body.at("model_loaded"), false) << res.body;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The tests share one engine, started before the first and ended after the last, so they also show
// that earlier requests leave no trace in later answers. The folder dir_ is new for each test.
class TtsEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder need not exist: the engine accepts the argument, while its load step lets
    // espeak-ng find its voices in the library's own place.
    tts_ = new Running(start(TTS_ENGINE, {"--voices-dir", "/nowhere"}));
    ASSERT_TRUE(warms_up(*tts_));
  }
  static void TearDownTestSuite() {
    // Destroys the EngineProcess inside, which kills the child and waits for it.
    delete tts_;
    tts_ = nullptr;
  }
  static std::string url(const std::string& path) { return tts_->base + path; }
  static Running* tts_;
  TempDir dir_;
};
Running* TtsEngine::tts_ = nullptr;

TEST_F(TtsEngine, HealthAndVramAnswerAsTheDaemonReadsThem) {
  // Compared as text, so the order of the keys and the lack of spaces count too.
  EXPECT_EQ(get(url("/health")).body, R"({"status":"ready","model_loaded":true,"engine":"espeak-ng"})");
  const auto vram = get(url("/vram"));
  EXPECT_EQ(vram.status, 200);
  EXPECT_EQ(vram.body, R"({"reserved_bytes":0,"allocated_bytes":0})");
}

TEST_F(TtsEngine, GenesisBytesDependOnTheSeedAlone) {
  const auto a = post(url("/synthesize_genesis"), {{"text", "I am awake."}, {"seed", 7}});
  const auto b = post(url("/synthesize_genesis"), {{"text", "I am awake."}, {"seed", 7}});
  const auto c = post(url("/synthesize_genesis"), {{"text", "I am awake."}, {"seed", 8}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.substr(0, 4), "RIFF");
  EXPECT_EQ(a.header("Content-Type"), "audio/wav");
  EXPECT_GT(a.body.size(), 44u + 22050);  // well over half a second of speech
  EXPECT_EQ(a.body, b.body);
  EXPECT_NE(a.body, c.body);

  // A fresh engine grows the same voice: the bytes do not depend on what it said before.
  auto other = start(TTS_ENGINE);
  ASSERT_TRUE(warms_up(other));
  EXPECT_EQ(post(other.base + "/synthesize_genesis", {{"text", "I am awake."}, {"seed", 7}}).body, a.body);

  // The largest seed does not fit a signed 64-bit integer, so it passes only if it is read as
  // unsigned.
  const auto max_seed = post(url("/synthesize_genesis"), {{"text", "Hi."}, {"seed", UINT64_MAX}});
  EXPECT_EQ(max_seed.status, 200);
}

TEST_F(TtsEngine, RequestsAtOnceEachGetTheirOwnBytes) {
  // Spoken with no other request under way, as the measure for the ones that overlap below.
  const std::string alone = post(url("/synthesize_genesis"), {{"text", "Side by side."}, {"seed", 11}}).body;
  std::vector<std::future<std::string>> at_once;
  for (int i = 0; i < 6; ++i)
    at_once.push_back(std::async(std::launch::async, [i] {
      // Seeds 11 and 12 take turns, so neighbouring requests want different voices. If one
      // request's voice leaked into another, an even one would differ from the measure or an odd
      // one match it.
      return post(url("/synthesize_genesis"), {{"text", "Side by side."}, {"seed", 11 + i % 2}}).body;
    }));
  for (int i = 0; i < 6; ++i) {
    // get also rethrows what post threw in its thread, so a failed request fails the test.
    const std::string got = at_once[i].get();
    if (i % 2 == 0) EXPECT_EQ(got, alone) << i;
    else EXPECT_NE(got, alone) << i;
  }
}

TEST_F(TtsEngine, AClipLendsItsVoiceAndMissingOrBadClipsAreTold) {
  // 105 Hz and 235 Hz lie on either side of the 165 Hz middle, so the clips lend voices from
  // different variant lists.
  const auto low = dir_.write("low.wav", wav_bytes(to_pcm16(tone(105, 1.0).samples), 22050));
  const auto high = dir_.write("high.wav", wav_bytes(to_pcm16(tone(235, 1.0).samples), 22050));
  const auto say_low = post(url("/synthesize"), {{"text", "Hello there."}, {"voice_path", low.string()}});
  ASSERT_EQ(say_low.status, 200) << say_low.body;
  EXPECT_EQ(say_low.body.substr(0, 4), "RIFF");
  EXPECT_EQ(post(url("/synthesize"), {{"text", "Hello there."}, {"voice_path", low.string()}}).body, say_low.body);
  EXPECT_NE(post(url("/synthesize"), {{"text", "Hello there."}, {"voice_path", high.string()}}).body, say_low.body);

  EXPECT_EQ(post(url("/synthesize"), {{"text", "Hello."}, {"voice_path", (dir_.path / "gone.wav").string()}}).status, 404);
  // The stream gives a real 404 as well, because the clip is read before the answer begins.
  EXPECT_EQ(post(url("/synthesize_stream"), {{"text", "Hello."}, {"voice_path", (dir_.path / "gone.wav").string()}}).status, 404);
  // The name ends in ".wav" and the file exists, so it passes the 404 check and fails on its
  // content.
  const auto text_file = dir_.write("notes.wav", "these are notes, not audio");
  const auto bad = post(url("/synthesize"), {{"text", "Hello."}, {"voice_path", text_file.string()}});
  EXPECT_EQ(bad.status, 422);
  // Searched for and not compared whole, as the reader's own reason follows this text.
  EXPECT_NE(bad.body.find("cannot read the reference clip"), std::string::npos) << bad.body;
}

TEST_F(TtsEngine, StreamSendsOneLinePerSentenceThenDone) {
  const auto clip = dir_.write("me.wav", wav_bytes(to_pcm16(tone(150, 1.0).samples), 22050));
  // The outer spaces go when the request is read and the one between the sentences when they are
  // split; the texts checked below have none left.
  const auto res = post(url("/synthesize_stream"), {{"text", "  First one. And the second!  "}, {"voice_path", clip.string()}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/x-ndjson");
  std::istringstream lines(res.body);
  std::vector<nlohmann::json> got;
  // Parsing line by line proves that each line is complete JSON by itself, with no line break
  // inside.
  for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 3u) << res.body;
  EXPECT_EQ(got[0].at("index"), 0);
  EXPECT_EQ(got[0].at("text"), "First one.");
  EXPECT_EQ(got[1].at("index"), 1);
  EXPECT_EQ(got[1].at("text"), "And the second!");
  // Five characters hold 30 bits, so they cover "RIF" and the first six bits of the last "F".
  for (int i : {0, 1}) EXPECT_EQ(got[i].at("audio").get<std::string>().substr(0, 5), "UklGR");  // "RIFF" in base64
  EXPECT_EQ(got[2], nlohmann::json({{"done", true}}));
}

TEST_F(TtsEngine, BadBodiesAreRefusedWithTheReason) {
  struct Case {
    std::string path;
    nlohmann::json body;
    std::string error;
  };
  // A missing, a negative and a fractional seed share one message. Where both text and seed could
  // be at fault, the text is checked first. An array is valid JSON, yet refused for not being an
  // object.
  const std::vector<Case> cases = {
      {"/synthesize_genesis", {{"text", "Hi"}}, "seed must be an unsigned integer"},
      {"/synthesize_genesis", {{"text", "Hi"}, {"seed", -1}}, "seed must be an unsigned integer"},
      {"/synthesize_genesis", {{"text", "Hi"}, {"seed", 1.5}}, "seed must be an unsigned integer"},
      {"/synthesize_genesis", {{"text", " \n "}, {"seed", 1}}, "text is empty"},
      {"/synthesize_genesis", {{"seed", 1}}, "text must be a text"},
      {"/synthesize", {{"text", "Hi"}}, "voice_path must be a text"},
      {"/synthesize", nlohmann::json::array(), "the body must be a JSON object"},
  };
  for (const auto& c : cases) {
    const auto res = post(url(c.path), c.body);
    EXPECT_EQ(res.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(nlohmann::json::parse(res.body).at("error"), c.error) << c.body;
  }
}

TEST(Engines, ArgumentsAreLoggedCheckedAndSigtermEndsCleanly) {
  // Not warmed up on purpose of the check below: the signal may arrive while the model is still
  // loading, and the engine has to end cleanly then too.
  auto asr = start(ASR_ENGINE, {"--model-size", "small"});
  asr.process->signal(SIGTERM);
  // An engine that did not handle the signal would give 143 here, as wait_exit reports 128 plus
  // the signal's number.
  EXPECT_EQ(asr.process->wait_exit(20s), 0);
  EXPECT_NE(asr.process->output().find("model size small asked"), std::string::npos) << asr.process->output();

  // Built directly and not with start, which throws when no port is printed; this engine is meant
  // to end before it listens.
  EngineProcess wrong(TTS_ENGINE, {"--port", "0", "--model-size", "small"});
  EXPECT_EQ(wrong.wait_exit(10s), 2);
  EXPECT_NE(wrong.output().find("unknown argument --model-size"), std::string::npos) << wrong.output();
}

TEST(Engines, ASpokenSentenceIsHeardBack) {
  auto tts = start(TTS_ENGINE);
  auto asr = start(ASR_ENGINE, {"--model-size", "large-v3-turbo"});
  ASSERT_TRUE(warms_up(tts));
  ASSERT_TRUE(warms_up(asr));
  EXPECT_EQ(nlohmann::json::parse(get(asr.base + "/health").body).at("engine"), "PocketSphinx");
  TempDir dir;
  const std::vector<std::string> words = {"one", "two", "three", "four", "five"};
  // PocketSphinx's general model hears espeak-ng's formant voices poorly; counting, without
  // the pauses of punctuation, it hears well in these voices. Both engines give the same result
  // for the same bytes, so what passes here passes every run.
  for (const std::uint64_t seed : {0u, 1u, 2u, 3u, 4u}) {
    const auto wav = post(tts.base + "/synthesize_genesis", {{"text", "one two three four five"}, {"seed", seed}});
    ASSERT_EQ(wav.status, 200);
    // The same name is used in every round, so each sentence overwrites the one before it.
    const auto path = dir.write("said.wav", wav.body);
    const auto heard = post(asr.base + "/transcribe", {{"wav_path", path.string()}, {"initial_prompt", "Numbers."}});
    ASSERT_EQ(heard.status, 200) << heard.body;
    const std::string text = nlohmann::json::parse(heard.body).at("text");
    int found = 0;
    // Looks for each word anywhere in the text and adds 1 when it is there; order and extra words
    // do not matter.
    for (const auto& w : words) found += text.find(w) != std::string::npos;
    // One of the five words may be misheard for each seed.
    EXPECT_GE(found, 4) << "seed " << seed << " heard: " << text;
  }

  const auto not_audio = dir.write("notes.wav", "plain words, no sound");
  const auto bad = post(asr.base + "/transcribe", {{"wav_path", not_audio.string()}, {"initial_prompt", ""}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(nlohmann::json::parse(bad.body).at("error").get<std::string>().find("cannot read the audio"), std::string::npos);
  // The recognizer answers 422 for a missing file as for a bad one, unlike the 404 of the speaking
  // engine. A request without the path is a 400, as the next check shows.
  EXPECT_EQ(post(asr.base + "/transcribe", {{"wav_path", (dir.path / "gone.wav").string()}}).status, 422);
  EXPECT_EQ(post(asr.base + "/transcribe", {{"initial_prompt", "x"}}).status, 400);
}

}  // namespace
}  // namespace voice_engine::test
