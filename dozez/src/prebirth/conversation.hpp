#pragma once
// The replies of the pre-birth conversation: each runs as a task of its own on the runtime and
// streams its pieces to the browser, recording its turns through the PrebirthState operations.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "llm/tokens.hpp"
#include "prebirth/prebirth_state.hpp"
#include "prebirth/reply_stream.hpp"

namespace dozez::prebirth {

// Sent as the last chunk of a reply whose model call failed, around the call's error text.
inline constexpr std::string_view kMindSilentOpen = "\n\n(My mind isn't answering — ";

// Appends the awakening turn to an empty transcript (nothing to one that has turns) and starts
// a reply on `ex`. kNoMind, nothing changed, without a mind.
std::expected<ReplyStream, std::string> begin(std::shared_ptr<PrebirthState> prebirth,
                                              const boost::asio::any_io_executor& ex);
// Appends the owner's line unchanged (an empty one too) and starts a reply on `ex`. kNoMind,
// nothing recorded, without a mind.
std::expected<ReplyStream, std::string> chat(std::shared_ptr<PrebirthState> prebirth,
                                             std::string line,
                                             const boost::asio::any_io_executor& ex);

// Starts reply_task detached on `ex` and hands back its stream.
ReplyStream spawn_reply(std::shared_ptr<PrebirthState> prebirth, ReplyInput input,
                        const boost::asio::any_io_executor& ex);

// One reply of the mind: streams its pieces through forward_tokens, then appends the whole
// reply as "assistant" when the call succeeded and no clear came in between, or sends the
// failure chunk and appends nothing. The stream ends with the task.
boost::asio::awaitable<void> reply_task(ReplyInput input, std::shared_ptr<PrebirthState> prebirth,
                                        ReplySender out);

// Moves pieces from the token queue into the reply stream, unchanged, until the queue ends or
// a send fails (the browser left). The queue's end is closed when this returns.
boost::asio::awaitable<void> forward_tokens(llm::TokenReceiver pieces, ReplySender out);

}  // namespace dozez::prebirth
