/*
 * Grows a voice for a Vesk that is anchored and has none. genesis_voice copies what it needs from
 * the World under the lock and works from that copy across its awaits. Warm-up, synthesis and
 * saving follow in turn, and a failure in one ends the run, so the memory entry is written only
 * for a clip that was saved.
 */
#include "world/genesis_voice.hpp"

#include <utility>

#include "runtime/console.hpp"
#include "sidecar/warm_up.hpp"
#include "vesk/memory.hpp"
#include "world/memory_log.hpp"
#include "world/voice_ops.hpp"

namespace dozez::world {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

}  // namespace

std::uint64_t genesis_seed(std::string_view vesk_id) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char c : vesk_id) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // flip the upper bits of the hash and make the seed depend on the platform.
    hash ^= static_cast<unsigned char>(c);
    // Unsigned overflow wraps modulo 2^64, as the hash requires.
    hash *= kFnvPrime;
  }
  return hash;
}

std::optional<GenesisVoiceInputs> genesis_voice_inputs(World& world) {
  auto inputs = with_state(world, [](const WorldState& s) {
    return GenesisVoiceInputs{!s.settings.voice_path.empty(), s.vesk.anchored,
                              first_words_or_introduction(s, kGenesisVoiceTail)};
  });
  if (!inputs) return std::nullopt;
  return std::move(*inputs);
}

boost::asio::awaitable<void> genesis_voice(WorldPtr world, std::chrono::milliseconds request_limit) {
  const auto inputs = genesis_voice_inputs(*world);
  if (!inputs || inputs->has_voice || !inputs->anchored) co_return;

  const auto warm = co_await sidecar::ensure_warm(sidecar::SidecarLane::tts, kVoiceWarmLimit, world->steady_clock());
  if (!warm) {
    console::failure("genesis voice deferred — " + warm.error());
    co_return;
  }

  // The request trims the words itself.
  auto clip = co_await voice::synthesize_genesis(inputs->text, genesis_seed(world->vesk_id()), request_limit);
  if (!clip) {
    console::failure("genesis voice unavailable — " + clip.error());
    co_return;
  }
  // Read before the clip is moved into the save call, since the moved-from clip no longer has a
  // dependable size.
  const std::size_t size = clip->size();
  const auto saved = co_await save_voice_clip(*world, std::string(kGenesisVoiceName), std::move(*clip), true);
  if (!saved) co_return;
  memory_append(*world, vesk::memory::MemoryKind::System, kGenesisVoiceEntry);
  console::progress("genesis voice grown (" + std::to_string(size) + " bytes)");
}

}  // namespace dozez::world
