// The strict JSON record reader (dozez::json::parse_strict and read<T>) and parse_generic, on
// text from files and peers. Properties:
//  - the strict and the generic parser agree on what is JSON, and on its value;
//  - reading a record never throws; a refusal names a position on a line that exists and reads
//    as valid UTF-8 ending "at line L column C";
//  - a real record (the daemon's voice-lane settings) that reads writes back to text that reads
//    to the same record.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "settings/daemon_config.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

namespace sample {

struct Inner {
  std::string id;
  std::int32_t delta = 0;
};
void read_fields(dozez::json::ObjectReader& r, Inner& in) {
  r.required("id", in.id);
  r.optional("delta", in.delta);
}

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
  nlohmann::json extra;
  dozez::json::Value raw;
};
void read_fields(dozez::json::ObjectReader& r, Record& rec) {
  r.required("name", rec.name);
  r.optional("sats", rec.sats);
  r.optional("note", rec.note);
  r.optional("flag", rec.flag);
  r.optional("small", rec.small);
  r.optional("index", rec.index);
  r.optional("offset", rec.offset);
  r.optional("ratio", rec.ratio);
  r.optional("items", rec.items);
  r.optional("ports", rec.ports);
  r.optional("inner", rec.inner);
  r.optional("extra", rec.extra);
  r.optional("raw", rec.raw);
}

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

  const auto strict = json::parse_strict(text);
  const auto generic = json::parse_generic(text);
  FUZZ_CHECK_MSG(strict.has_value() == generic.has_value(),
                 strict ? std::string("only the strict parser accepts") : "only the generic parser accepts: " + strict.error().message);
  if (strict) {
    FUZZ_CHECK(strict->to_generic() == *generic);
    // Whatever was read can be written: the reader lets no invalid UTF-8 through.
    (void)generic->dump();
  } else {
    check_error(strict.error(), text);
  }

  const auto record = json::read<sample::Record>(text);
  if (!record) check_error(record.error(), text);
  FUZZ_CHECK(!record || strict);

  const auto config = dozez::settings::DaemonConfig::deserialize(text);
  if (config) {
    const auto again = dozez::settings::DaemonConfig::deserialize(config->to_json().dump(2));
    FUZZ_CHECK(again && *again == *config);
  } else {
    check_error(config.error(), text);
  }
  return 0;
}
