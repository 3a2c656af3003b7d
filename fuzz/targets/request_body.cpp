// dozez::api::read_body on request bodies, one pass in reading order. The first byte picks the
// record; the rest is the body. Properties:
//  - a refusal is 400 or 422 with its fixed leading text, valid UTF-8, on one line, ending
//    "at line L column C" on a line the body has;
//  - a body that reads only does so when its first value is well-formed JSON;
//  - a record that reads, written back as a JSON object, reads to the same record.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "api/requests.hpp"
#include "support/check.hpp"
#include "text/text.hpp"

namespace {

namespace api = dozez::api;

bool first_value_well_formed(std::string_view text) {
  nlohmann::detail::json_sax_acceptor<nlohmann::json> sax;
  return nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
}

std::size_t line_count(std::string_view text) { return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Writes each field the record lists into a JSON object; an optional that is none is left out.
struct Writer {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  template <class M>
  void required(std::string_view key, const M& member) {
    out[std::string(key)] = member;
  }
  template <class M>
  void defaulted(std::string_view key, const M& member) {
    required(key, member);
  }
  template <class M>
  void required(std::string_view key, const std::optional<M>& member) {
    if (member) out[std::string(key)] = *member;
  }
  template <class M>
  void optional(std::string_view key, const std::optional<M>& member) {
    required(key, member);
  }
};

// The record as a JSON object, field by field.
template <class R>
std::string written(R& record) {
  Writer w;
  record.fields(w);
  return w.out.dump();
}

template <class R>
void check(std::string_view body) {
  auto record = api::read_body<R>(body);
  if (!record) {
    const auto& r = record.error();
    FUZZ_CHECK(r.status == 400 || r.status == 422);
    FUZZ_CHECK(r.message.starts_with(r.status == 422 ? api::kShapeRefusal : api::kParseRefusal));
    FUZZ_CHECK(dozez::text::is_valid_utf8(r.message));
    FUZZ_CHECK_MSG(r.message.find('\n') == std::string::npos, r.message);
    const auto at = r.message.rfind(" at line ");
    FUZZ_CHECK_MSG(at != std::string::npos, r.message);
    const auto column = r.message.find(" column ", at);
    FUZZ_CHECK_MSG(column != std::string::npos, r.message);
    const std::size_t line = std::stoul(r.message.substr(at + 9, column - at - 9));
    FUZZ_CHECK_MSG(line >= 1 && line <= line_count(body), r.message);
    return;
  }
  FUZZ_CHECK(first_value_well_formed(body));
  // Text fields hold valid UTF-8, so the record can always be written.
  const std::string again = written(*record);
  auto reread = api::read_body<R>(again);
  FUZZ_CHECK_MSG(reread.has_value(), again);
  FUZZ_CHECK_MSG(written(*reread) == again, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: check<api::SpendPolicyBody>(body); break;
    case 1: check<api::AuditionBody>(body); break;
    case 2: check<api::MeltBody>(body); break;
    case 3: check<api::ChainWindowBody>(body); break;
    case 4: check<api::IntensityBody>(body); break;
    default: check<api::EngineToggle>(body); break;
  }
  return 0;
}
