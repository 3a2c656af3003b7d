// dozez::llm::read_tool_reply on a model's whole JSON reply, in each wire format, and
// dozez::llm::parse_leaked_tool_call on the raw text. Properties: nothing throws; a Calls outcome
// is never empty; a leaked call names an offered tool and has the id "call_leaked"; every value
// read back can be written as JSON again (it goes into the next request).
#include <nlohmann/json.hpp>

#include "http_client/client.hpp"
#include "llm/chat_tools.hpp"
#include "support/check.hpp"

namespace {

const std::vector<nlohmann::json>& offered() {
  static const std::vector<nlohmann::json> tools = {
      nlohmann::json{{"name", "web_search"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}},
      nlohmann::json{{"name", "recall"}},
  };
  return tools;
}

bool is_offered(const std::string& name) {
  for (const auto& tool : offered()) {
    if (tool["name"] == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dozez::llm;
  const std::string_view text = fuzz::as_text(data, size);

  if (const auto leaked = parse_leaked_tool_call(text, offered())) {
    FUZZ_CHECK(leaked->id == "call_leaked");
    FUZZ_CHECK(is_offered(leaked->name));
    (void)leaked->input.dump();
  }
  FUZZ_CHECK(!parse_leaked_tool_call(text, {}));

  const auto reply = dozez::http_client::parse_json(text);
  if (!reply) return 0;
  for (auto format : {WireFormat::anthropic, WireFormat::ollama, WireFormat::openai}) {
    const ToolTurn turn = read_tool_reply(format, *reply, offered());
    if (const auto* calls = turn.calls()) {
      FUZZ_CHECK(format != WireFormat::openai);
      FUZZ_CHECK(!calls->calls.empty());
      (void)calls->assistant.dump();
      for (const auto& call : calls->calls) (void)call.input.dump();
    }
  }
  return 0;
}
