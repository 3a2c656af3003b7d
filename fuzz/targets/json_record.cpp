// The strict JSON record reader (dozez::json::read<T>) and parse_generic, on text from files and
// peers. Properties:
//  - the two agree on what is JSON: a record that reads is JSON to the generic parser, and a
//    refusal for bad syntax is text the generic parser refuses too;
//  - reading a record never throws; a refusal names a position on a line that exists and reads
//    as valid UTF-8 ending "at line L column C";
//  - a real record (the daemon's voice-lane settings) that reads writes back to text that reads
//    to the same record.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "settings/daemon_config.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

namespace sample {

struct Inner {
  std::string id;
  std::int32_t delta = 0;
  static constexpr std::string_view kName = "Inner";
  void fields(auto& f) {
    f.required("id", id);
    f.defaulted("delta", delta);
  }
};

// A field of every kind the reader knows.
struct Record {
  std::string name;
  std::uint64_t sats = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::uint8_t small = 0;
  std::uint32_t index = 0;
  std::int64_t offset = 0;
  double ratio = 0;
  std::vector<Inner> items;
  std::optional<std::vector<std::uint16_t>> ports;
  std::optional<Inner> inner;
  vesk::SecureString secret;
  static constexpr std::string_view kName = "Record";
  void fields(auto& f) {
    f.required("name", name);
    f.defaulted("sats", sats);
    f.optional("note", note);
    f.defaulted("flag", flag);
    f.defaulted("small", small);
    f.defaulted("index", index);
    f.defaulted("offset", offset);
    f.defaulted("ratio", ratio);
    f.defaulted("items", items);
    f.defaulted("ports", ports);
    f.defaulted("inner", inner);
    f.defaulted("secret", secret);
  }
};

}  // namespace sample

namespace {

namespace json = dozez::json;

std::size_t line_count(std::string_view text) { return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

void check_error(const json::ReadError& e, std::string_view text) {
  FUZZ_CHECK(dozez::text::is_valid_utf8(e.message));
  const std::string tail = " at line " + std::to_string(e.position.line) + " column " + std::to_string(e.position.column);
  FUZZ_CHECK_MSG(e.message.ends_with(tail), e.message);
  FUZZ_CHECK(e.position.line >= 1 && e.position.line <= line_count(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const auto generic = json::parse_generic(text);
  if (generic) {
    // Whatever was read can be written: the reader lets no invalid UTF-8 through.
    (void)generic->dump();
  }

  const auto record = json::read<sample::Record>(text);
  if (!record) {
    check_error(record.error(), text);
    FUZZ_CHECK_MSG(record.error().fault != json::Fault::syntax || !generic, record.error().message);
  }
  FUZZ_CHECK(!record || generic);

  const auto config = dozez::settings::DaemonConfig::deserialize(text);
  if (config) {
    const auto again = dozez::settings::DaemonConfig::deserialize(config->to_json().dump(2));
    FUZZ_CHECK(again && *again == *config);
  } else {
    check_error(config.error(), text);
  }
  return 0;
}
