// What the speech engines answer and the daemon reads: a "/health" body (whether the engine is
// ready, and the download it reports, dozez::sidecar), a "/vram" body (the GPU memory it holds,
// dozez::vram) and a "/transcribe" body (dozez::asr::read_transcript); beside them the platform's
// per-process GPU memory lines (dozez::vram::parse_counter_lines). The speech stream's lines are
// relayed to the browser unread, so they have no reader here. Properties:
//  - nothing throws;
//  - a reported download can be written where the engines status carries it (two levels down);
//  - the strict reading of "allocated_bytes" agrees with the loose reader of the same body;
//  - a transcript is valid UTF-8 with no white space at either end, and reads back unchanged from
//    the body an engine would send for it; a garbled body's reason is valid UTF-8;
//  - the GPU memory lines give per process the saturated sum of its lines, so cutting the text at
//    a line end and adding up the two halves gives the same figures.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "asr/transcribe.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "sidecar/health.hpp"
#include "support/check.hpp"
#include "text/text.hpp"
#include "vram/engine_readings.hpp"
#include "vram/process_memory.hpp"

namespace {

void check_health(std::string_view body) {
  (void)dozez::sidecar::health_says_ready(body);
  const nlohmann::json download = dozez::sidecar::health_download(body);
  if (download.is_null()) return;
  nlohmann::json status = nlohmann::json::object();
  status["tts"]["download"] = download;
  (void)dozez::json::write_compact(status);
}

void check_vram(std::string_view body) {
  (void)dozez::vram::read_reserved_mib(body);
  const auto allocated = dozez::vram::read_allocated_bytes(body);
  if (!allocated) return;
  // The strict reader also takes a record in the array form, its fields in declared order.
  const auto loose = dozez::json::parse_generic(body);
  FUZZ_CHECK(loose && (loose->is_object() || (loose->is_array() && loose->size() == 1)));
  const nlohmann::json* value = loose->is_array() ? &loose->front() : dozez::json::member(*loose, "allocated_bytes");
  FUZZ_CHECK(value != nullptr && dozez::json::non_negative_integer(*value) == allocated);
}

void check_transcript(std::string_view body) {
  const auto heard = dozez::asr::read_transcript(body);
  if (!heard) {
    FUZZ_CHECK(heard.error().starts_with(dozez::asr::kGarbled));
    FUZZ_CHECK(dozez::text::is_valid_utf8(heard.error()));
    return;
  }
  FUZZ_CHECK(dozez::text::is_valid_utf8(*heard));
  FUZZ_CHECK(dozez::text::trim_white_space(*heard) == *heard);
  nlohmann::json answer = nlohmann::json::object();
  answer["text"] = *heard;
  const auto again = dozez::asr::read_transcript(dozez::json::write_compact(answer));
  FUZZ_CHECK(again && *again == *heard);
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void check_counter_lines(std::string_view output, std::size_t cut_at) {
  const auto whole = dozez::vram::parse_counter_lines(output);
  const std::size_t cut = output.find('\n', std::min(cut_at, output.size()));
  if (cut == std::string_view::npos) return;
  auto halves = dozez::vram::parse_counter_lines(output.substr(0, cut));
  for (const auto& [pid, bytes] : dozez::vram::parse_counter_lines(output.substr(cut + 1))) {
    halves[pid] = saturated_sum(halves[pid], bytes);
  }
  FUZZ_CHECK(halves == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t cut_at = in.byte();
  const auto rest = in.rest();
  const std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());
  check_health(body);
  check_vram(body);
  check_transcript(body);
  check_counter_lines(body, cut_at);
  return 0;
}
