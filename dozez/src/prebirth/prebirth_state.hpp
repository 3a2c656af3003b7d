#pragma once
// The conversation with the owner before a Vesk is minted: what has been said, the mind the
// owner chose and the name proposed. Held by the shared state; every operation takes the
// "prebirth lock" for its own short step only (copy, replace, append), never across a wait, and
// a poisoned lock throws the FatalError naming it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/mind.hpp"
#include "runtime/named_mutex.hpp"

namespace dozez::testing {
struct LockAccess;
}  // namespace dozez::testing

namespace dozez::prebirth {

inline constexpr std::string_view kNoMind = "no mind is set";
inline constexpr std::string_view kNameWontFit = "that name won't fit";
inline constexpr std::size_t kMaxNameChars = 24;

using llm::ProviderSettings;

// Role "user" (the owner's lines and the awakening turn) or "assistant" (the newborn's replies).
using Turn = llm::ChatTurn;

using llm::mind_config;

struct PrebirthStatus {
  bool has_mind = false;
  bool begun = false;  // a reply of the mind has completed
  std::optional<std::string> name;

  friend bool operator==(const PrebirthStatus&, const PrebirthStatus&) = default;
};

// What one reply works on, copied under the lock.
struct ReplyInput {
  llm::MindConfig mind;
  std::vector<Turn> transcript;
  std::uint64_t generation = 0;
};

// The newborn a mint of this conversation registered but did not open, the daemon short of
// descriptors or memory: the next mint opens it rather than mint another.
struct RegisteredNewborn {
  std::string id;
  std::uint32_t index = 0;

  friend bool operator==(const RegisteredNewborn&, const RegisteredNewborn&) = default;
};

// What the mint takes: copies; the conversation itself is left as it was.
struct MintSnapshot {
  std::optional<ProviderSettings> mind;
  std::optional<std::string> name;
  std::vector<Turn> transcript;
  std::optional<RegisteredNewborn> newborn;
};

class PrebirthState {
 public:
  // Empty transcript, no mind, no name.
  PrebirthState();
  PrebirthState(const PrebirthState&) = delete;
  PrebirthState& operator=(const PrebirthState&) = delete;

  PrebirthStatus status();
  // Replaces the mind whole, as given.
  void set_mind(ProviderSettings mind);
  // A copy of the mind; nothing while none is set.
  std::optional<llm::MindConfig> mind_for_validate();
  // Stores the name trimmed of white space; kNameWontFit (nothing changed) when that leaves it
  // empty or longer than 24 characters.
  std::expected<void, std::string> set_name(std::string_view name);
  // Empties the mind, the name, the transcript and the registered newborn, and advances the
  // generation, so a reply still running appends nothing. The mint calls it once the newborn is
  // in.
  void clear();
  MintSnapshot take_for_mint();
  // Keeps the newborn a mint registered but could not open, for the next mint of this
  // conversation.
  void keep_registered_newborn(RegisteredNewborn newborn);

  // The next two record a turn and copy what its reply works on in one hold, so a clear or
  // another line cannot slip between; without a mind they record nothing and give nothing.
  // The awakening turn, appended to an empty transcript only.
  std::optional<ReplyInput> awaken();
  // The owner's line, unchanged (an empty one too).
  std::optional<ReplyInput> add_owner_line(std::string line);
  // Appends a finished reply as "assistant", unless a clear came since `generation`.
  void add_reply(std::uint64_t generation, std::string reply);

 private:
  friend struct testing::LockAccess;

  struct Record {
    std::vector<Turn> transcript;
    std::optional<ProviderSettings> mind;
    std::optional<std::string> name;
    std::optional<RegisteredNewborn> newborn;
    // Advanced by every clear: a reply spawned before it finds another number and appends
    // nothing.
    std::uint64_t generation = 0;
  };

  template <class Append>
  std::optional<ReplyInput> record_and_copy(Append append);

  runtime::NamedMutex<Record> record_;
};

}  // namespace dozez::prebirth
