#pragma once
// The agent tools as the mind turn reaches them. The tool executor lives above the World (its
// tools call World operations), so the World never includes it: whoever opens a World hands one
// in through its WorldContext, and the mind turn runs each call through that.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dozez::world {

class World;
using WorldPtr = std::shared_ptr<World>;

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Runs one call (the World, the tool's name, the call's input) and words its outcome in the
  // first person. Never fails: every failure, an unknown name included, is a text the Vesk says.
  virtual boost::asio::awaitable<std::string> run(WorldPtr world, std::string name, nlohmann::json input) = 0;
};

// "I don't have a tool called '{name}'."
std::string unknown_tool_text(std::string_view name);

// What a World runs with until the real tools are handed in: every name is unknown.
std::shared_ptr<ToolExecutor> no_tools_executor();

}  // namespace dozez::world
