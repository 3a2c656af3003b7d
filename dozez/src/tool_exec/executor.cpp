/*
 * Finds a tool by name, runs its body and answers with the text it gives. Executor::run looks the
 * name up in kTools, bundles the World, the arguments and the options into a Call, and awaits the
 * body. The small wrappers give the tools one common signature: each takes the arguments it needs
 * out of the JSON and passes them to a World function, a web call on the blocking pool, or a
 * reading or acting body. Runs share nothing here but the constant options.
 */
#include "tool_exec/executor.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "runtime/blocking.hpp"
#include "tool_exec/acting.hpp"
#include "tool_exec/bodies.hpp"
#include "tool_exec/conventions.hpp"
#include "tools/registry.hpp"
#include "world/conversation.hpp"
#include "world/tool_ops.hpp"

namespace dozez::tool_exec {

namespace {

using nlohmann::json;
using boost::asio::awaitable;

// One call as a body sees it. The executor's frame owns what the references name.
struct Call {
  // `handle` and `world` name the same World: the acts get the owning pointer, the reading bodies
  // the plain reference.
  const world::WorldPtr& handle;  // for the acts, which keep the World alive while they run
  world::World& world;
  const json& input;
  const ToolOptions& options;
};

using Body = awaitable<std::string> (*)(const Call&);

// The web tools block for their one HTTP exchange: they run on the blocking pool.
awaitable<std::string> web_search(const Call& call) {
  const std::string query = trimmed_arg(call.input, "query");
  const web::Services& services = call.options.web;
  // The lambda captures by reference, which holds because this coroutine stays suspended, with
  // `query` in its frame, until the blocking call is done. Returning without awaiting would leave
  // the references dangling.
  co_return co_await runtime::run_blocking([&] { return web::search(query, services); });
}

awaitable<std::string> read_url(const Call& call) {
  const std::string url = trimmed_arg(call.input, "url");
  const web::Services& services = call.options.web;
  co_return co_await runtime::run_blocking([&] { return web::read_url(url, services); });
}

awaitable<std::string> bch_price(const Call& call) {
  const web::Services& services = call.options.web;
  co_return co_await runtime::run_blocking([&] { return web::bch_price(services); });
}

awaitable<std::string> recall(const Call& call) {
  co_return world::recall(call.world, world::tool_arg_str(call.input, "query"));
}

awaitable<std::string> sign(const Call& call) {
  // The statement is not trimmed here, nor in verify, so both take the same text for the same
  // argument. Trimming in only one of them could make a good signature fail.
  co_return world::sign_statement(call.world, world::tool_arg_str(call.input, "statement"));
}

awaitable<std::string> verify(const Call& call) {
  co_return world::verify_statement(world::tool_arg_str(call.input, "statement"),
                                    world::tool_arg_str(call.input, "signature"),
                                    world::tool_arg_str(call.input, "pubkey"));
}

awaitable<std::string> check_address(const Call& call) {
  // The qualified name reaches the body declared in bodies.hpp; this wrapper has the same name and
  // would otherwise hide it. The other wrappers that share a name with their body do the same.
  co_return co_await tool_exec::check_address(call.world, trimmed_arg(call.input, "address"), call.options);
}

awaitable<std::string> node_status(const Call& call) {
  co_return co_await tool_exec::node_status(call.world, call.options);
}

awaitable<std::string> who_mined(const Call& call) {
  // An unusable height counts as none: "800000" as a string, -1 or 1.5 all lead to the tip, just
  // as a missing height does.
  co_return co_await tool_exec::who_mined(call.world, unsigned_arg(call.input, "height"), call.options);
}

awaitable<std::string> explain_tx(const Call& call) {
  // world::explain_tx trims the id itself.
  co_return co_await world::explain_tx(call.world, world::tool_arg_str(call.input, "txid"), call.options.chain);
}

awaitable<std::string> tx_status(const Call& call) {
  co_return co_await tool_exec::tx_status(call.world, trimmed_arg(call.input, "txid"), call.options);
}

awaitable<std::string> network_stats(const Call& call) {
  co_return co_await tool_exec::network_stats(call.world, call.options);
}

awaitable<std::string> token_info(const Call& call) {
  co_return co_await tool_exec::token_info(call.world, trimmed_arg(call.input, "txid"), call.options);
}

awaitable<std::string> peers(const Call& call) { co_return co_await tool_exec::peers(call.world, call.options); }

awaitable<std::string> address_history(const Call& call) {
  co_return co_await tool_exec::address_history(call.world, trimmed_arg(call.input, "address"), call.options);
}

awaitable<std::string> send_bch(const Call& call) {
  // An amount that is missing, negative, fractional or a string of digits is passed on as 0 sats,
  // so the act has to deal with zero. The address is not trimmed in this wrapper.
  co_return co_await tool_exec::send_bch(call.handle, world::tool_arg_str(call.input, "address"),
                                         unsigned_arg(call.input, "amount_sats").value_or(0));
}

awaitable<std::string> post_to_chain(const Call& call) {
  co_return co_await tool_exec::post_to_chain(call.handle, world::tool_arg_str(call.input, "message"));
}

awaitable<std::string> checkpoint(const Call& call) { co_return co_await tool_exec::checkpoint(call.handle); }

awaitable<std::string> advance(const Call& call) { co_return co_await tool_exec::advance(call.handle); }

struct Tool {
  std::string_view name;
  Body body;
};

// Every tool of the registry, in its order; any other name is answered as unknown.
constexpr std::array<Tool, 19> kTools{{
    {"recall", &recall},
    {"web_search", &web_search},
    {"read_url", &read_url},
    {"bch_price", &bch_price},
    {"check_address", &check_address},
    {"sign", &sign},
    {"verify", &verify},
    {"checkpoint", &checkpoint},
    {"advance", &advance},
    {"post_to_chain", &post_to_chain},
    {"send_bch", &send_bch},
    {"node_status", &node_status},
    {"who_mined", &who_mined},
    {"explain_tx", &explain_tx},
    {"tx_status", &tx_status},
    {"network_stats", &network_stats},
    {"token_info", &token_info},
    {"peers", &peers},
    {"address_history", &address_history},
}};

// Compares length, names and order at compile time, so a tool added to the registry, renamed or
// moved there needs the same change in kTools before this builds.
static_assert(std::ranges::equal(kTools, tools::REGISTRY, {}, &Tool::name, &tools::ToolSpec::name),
              "every registry name has a body");

// Exact and case-sensitive: no trimming, no folding, no aliases.
Body find(std::string_view name) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) return tool.body;
  }
  return nullptr;
}

}  // namespace

// options_ is const from here on, so runs that overlap only read it.
Executor::Executor(ToolOptions options) : options_(std::move(options)) {}

awaitable<std::string> Executor::run(world::WorldPtr world, std::string name, json input) {
  const Body body = find(name);
  // A null World gets the same answer as an unknown name. This test must stay ahead of the next
  // line, which dereferences the pointer.
  if (body == nullptr || world == nullptr) co_return world::unknown_tool_text(name);
  // The call refers to this coroutine's own by-value parameters, which live in its frame until the
  // body has finished. options_ belongs to the executor instead, so the executor must outlive the
  // run.
  const Call call{world, *world, input, options_};
  co_return co_await body(call);
}

std::shared_ptr<world::ToolExecutor> make_executor(ToolOptions options) {
  return std::make_shared<Executor>(std::move(options));
}

}  // namespace dozez::tool_exec
