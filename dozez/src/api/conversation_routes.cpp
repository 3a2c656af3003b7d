/*
 * Connects the owner's chat, naming, reflection and selection requests to the World or the daemon
 * state. Apart from selection, each route goes through the per-Vesk frame, which hands the handler
 * its World and, where there is one, the parsed body. The handlers answer 202 once their call has
 * returned, except for the history, which answers with its lines.
 */
#include "api/conversation_routes.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "api/requests.hpp"
#include "api/vesk_frame.hpp"
#include "runtime/blocking.hpp"
#include "world/ceremony.hpp"
#include "world/conversation.hpp"
#include "world/owner_turn.hpp"
#include "world/reflection.hpp"
#include "world/views.hpp"

namespace dozez::api {

namespace asio = boost::asio;

// The owner turn and the clear write the memory log and state.json: on the blocking pool.

Endpoint post_agent_chat(std::shared_ptr<AppState> state) {
  return vesk_body_route<ChatBody>(
      std::move(state), "post_agent_chat",
      [](http::Request&, world::WorldPtr world, ChatBody body) -> asio::awaitable<http::Response> {
        // Waiting here is what puts the owner's turn before the answer; an exception from it
        // leaves the handler, and no 202 is sent.
        co_await runtime::run_blocking([&] { world::owner_turn(world, body.text); });
        co_return accepted();
      });
}

// A clear that state.json did not take changed nothing: thrown with the file's error, it answers
// 503 for a shortage of descriptors or memory and 500 otherwise, as a chat line memory.vmem did
// not take does.
Endpoint post_agent_chat_clear(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "post_agent_chat_clear",
                    [](http::Request&, world::WorldPtr world) -> asio::awaitable<http::Response> {
                      const auto cleared = co_await runtime::run_blocking([&] { return world::clear_chat(*world); });
                      // Checked before `accepted()`, so that a client never takes a failed clear
                      // for a done one.
                      if (!cleared) {
                        const store::Failure& failure = cleared.error();
                        // The code has to travel inside the exception, since it alone tells a
                        // shortage from another file error. A failure without a code has only its
                        // text to pass on.
                        if (failure.code) throw std::system_error(failure.code, "state.json did not take the clear");
                        throw std::runtime_error(failure.text());
                      }
                      co_return accepted();
                    });
}

Endpoint get_agent_chat_history(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "get_agent_chat_history", [](http::Request&, world::WorldPtr world) {
    return json_answer(nlohmann::ordered_json(world::chat_history(*world)));
  });
}

Endpoint post_agent_naming_lock(std::shared_ptr<AppState> state) {
  return vesk_body_route<NameBody>(std::move(state), "post_agent_naming_lock",
                                   [](http::Request&, world::WorldPtr world, NameBody body) {
                                     // Nothing about the outcome is taken from this call, so a
                                     // client has to learn elsewhere whether the name was locked.
                                     world::naming_lock(world, body.name);
                                     return accepted();
                                   });
}

Endpoint post_agent_reflect(std::shared_ptr<AppState> state) {
  return vesk_route(std::move(state), "post_agent_reflect", [](http::Request&, world::WorldPtr world) {
    // The reflection is started, not awaited: the request does not stay open for its result.
    world::spawn_reflection(world);
    return accepted();
  });
}

Endpoint post_agent_select(std::shared_ptr<AppState> state) {
  // Built without the per-Vesk frame on purpose of its contract: the id goes straight from the
  // path to the state, so an unknown one is stored as readily as a known one.
  return {http::sync_handler([state = std::move(state)](http::Request& req) {
    state->set_active(req.param("id"));
    return accepted();
  })};
}

}  // namespace dozez::api
