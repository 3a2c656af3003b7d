#pragma once
// The pre-birth conversation's operations. Each takes the "prebirth lock" for its own short
// step only (copy, replace, append), never across a wait, and releases it before it spawns
// anything; a poisoned lock throws the FatalError naming it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/mind.hpp"
#include "llm/tokens.hpp"
#include "prebirth/prebirth_state.hpp"
#include "prebirth/reply_stream.hpp"

namespace dozez::prebirth {

inline constexpr std::string_view kNoMind = "no mind is set";
inline constexpr std::string_view kNameWontFit = "that name won't fit";
inline constexpr std::size_t kMaxNameChars = 24;
// Sent as the last chunk of a reply whose model call failed, around the call's error text.
inline constexpr std::string_view kMindSilentOpen = "\n\n(My mind isn't answering — ";

struct PrebirthStatus {
  bool has_mind = false;
  bool begun = false;  // a reply of the mind has completed
  std::optional<std::string> name;

  friend bool operator==(const PrebirthStatus&, const PrebirthStatus&) = default;
};

// The chosen mind as a model call takes it.
llm::MindConfig mind_config(const ProviderSettings& mind);

PrebirthStatus status(PrebirthLock& prebirth);
// Replaces the mind whole, as given.
void set_mind(PrebirthLock& prebirth, ProviderSettings mind);
// A copy of the mind; nothing while none is set.
std::optional<llm::MindConfig> mind_for_validate(PrebirthLock& prebirth);
// Stores the name trimmed of white space; kNameWontFit (nothing changed) when that leaves it
// empty or longer than 24 characters.
std::expected<void, std::string> set_name(PrebirthLock& prebirth, std::string_view name);
// Empties the mind, the name and the transcript, and advances the generation, so a reply still
// running appends nothing. The mint calls it once the newborn is in.
void clear(PrebirthLock& prebirth);

// What one reply works on, copied under the lock.
struct ReplyInput {
  llm::MindConfig mind;
  std::vector<Turn> transcript;
  std::uint64_t generation = 0;
};

// Appends the awakening turn to an empty transcript (nothing to one that has turns) and starts
// a reply on `ex`. kNoMind, nothing changed, without a mind.
std::expected<ReplyStream, std::string> begin(std::shared_ptr<PrebirthLock> prebirth,
                                              const boost::asio::any_io_executor& ex);
// Appends the owner's line unchanged (an empty one too) and starts a reply on `ex`. kNoMind,
// nothing recorded, without a mind.
std::expected<ReplyStream, std::string> chat(std::shared_ptr<PrebirthLock> prebirth,
                                             std::string line,
                                             const boost::asio::any_io_executor& ex);

// Starts reply_task detached on `ex` and hands back its stream.
ReplyStream spawn_reply(std::shared_ptr<PrebirthLock> prebirth, ReplyInput input,
                        const boost::asio::any_io_executor& ex);

// One reply of the mind: streams its pieces through forward_tokens, then appends the whole
// reply as "assistant" when the call succeeded and no clear came in between, or sends the
// failure chunk and appends nothing. The stream ends with the task.
boost::asio::awaitable<void> reply_task(ReplyInput input, std::shared_ptr<PrebirthLock> prebirth,
                                        ReplySender out);

// Moves pieces from the token queue into the reply stream, unchanged, until the queue ends or
// a send fails (the browser left). The queue's end is closed when this returns.
boost::asio::awaitable<void> forward_tokens(llm::TokenReceiver pieces, ReplySender out);

}  // namespace dozez::prebirth
