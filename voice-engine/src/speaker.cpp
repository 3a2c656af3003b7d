#include "speaker.hpp"

#include <espeak-ng/speak_lib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace voice_engine {

namespace {

int collect(short* wav, int count, espeak_EVENT* events) {
  if (wav && count > 0) {
    auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
    out->insert(out->end(), wav, wav + count);
  }
  return 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// In the forked child: speak, send the samples up the pipe, and leave without running any of
// the parent's exit handlers.
[[noreturn]] void speak_in_child(int fd, const std::string& voice, const VoiceParams& params, const std::string& text) {
  std::vector<std::int16_t> out;
  bool ok = espeak_SetVoiceByName(voice.c_str()) == EE_OK;
  if (ok) {
    espeak_SetParameter(espeakRATE, params.rate, 0);
    espeak_SetParameter(espeakPITCH, params.pitch, 0);
    espeak_SetParameter(espeakRANGE, params.range, 0);
    ok = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &out) == EE_OK;
  }
  if (!ok || !write_all(fd, out.data(), out.size() * sizeof(std::int16_t))) ::_exit(1);
  ::_exit(0);
}

}  // namespace

std::expected<Speaker, std::string> Speaker::load(const std::filesystem::path& data_dir) {
  static std::mutex once;
  std::lock_guard hold(once);
  static int rate = 0;  // espeak-ng is loaded once per process
  if (rate <= 0) {
    rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, data_dir.empty() ? nullptr : data_dir.c_str(),
                             espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) return std::unexpected(std::string("espeak-ng could not load its voice data"));
    espeak_SetSynthCallback(collect);
  }
  return Speaker(rate);
}

// espeak-ng carries state from one utterance to the next (its pitch flutter, echo buffer and
// noise), so the same text would not give the same bytes twice. Each utterance is therefore
// spoken in a forked child: every child starts from the state the library had right after
// loading, and this process never speaks itself. The child only runs the library, writes and
// exits, which is safe after a fork from a threaded process.
std::expected<std::vector<std::int16_t>, std::string> Speaker::speak(std::string_view text,
                                                                      const VoiceParams& voice) const {
  const std::string name = "en-us+" + voice.variant;
  const std::string input(text);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot open a pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("cannot fork the speaker: ") + std::strerror(e));
  }
  if (pid == 0) {
    ::close(fds[0]);
    speak_in_child(fds[1], name, voice, input);
  }
  ::close(fds[1]);
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("espeak-ng could not speak the text with " + name);
  std::vector<std::int16_t> out(bytes.size() / sizeof(std::int16_t));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(std::int16_t));
  return out;
}

}  // namespace voice_engine
