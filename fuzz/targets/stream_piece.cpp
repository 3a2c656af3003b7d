// dozez::llm::stream_piece on one line of a model's streamed reply, in each wire format.
// Properties: it never throws, a piece is valid UTF-8 (it goes to the JSON writer and to the
// owner's screen), and "[DONE]" or a blank line carries none.
#include "llm/chat_stream.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const std::string_view trimmed = dozez::text::trim_white_space(line);
  for (auto format : {dozez::llm::WireFormat::anthropic, dozez::llm::WireFormat::ollama, dozez::llm::WireFormat::openai}) {
    const auto piece = dozez::llm::stream_piece(format, line);
    if (!piece) continue;
    FUZZ_CHECK(dozez::text::is_valid_utf8(*piece));
    FUZZ_CHECK(!trimmed.empty() && trimmed != "[DONE]" && trimmed != "data: [DONE]");
  }
  return 0;
}
