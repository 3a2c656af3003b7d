/*
 * Answers each tool call with a text that names the unknown tool, ignoring the World and the
 * input.
 */
#include "world/tool_executor.hpp"

namespace dozez::world {

namespace {

class NoTools final : public ToolExecutor {
 public:
  boost::asio::awaitable<std::string> run(WorldPtr, std::string name, nlohmann::json) override {
    co_return unknown_tool_text(name);
  }
};

}  // namespace

std::string unknown_tool_text(std::string_view name) {
  return "I don't have a tool called '" + std::string(name) + "'.";
}

std::shared_ptr<ToolExecutor> no_tools_executor() {
  // One instance serves every caller, since it holds no state.
  static const auto executor = std::make_shared<NoTools>();
  return executor;
}

}  // namespace dozez::world
