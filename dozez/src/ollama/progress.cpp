/*
 * Splits a pull's byte stream into lines and carries each readable one into the job's detail and
 * counters. The first false return must end the feeding, with the reason in failure_.
 */
#include "ollama/progress.hpp"

#include <cstdint>

#include "json/read.hpp"

namespace dozez::ollama {

bool PullProgress::chunk(std::string_view bytes) {
  const bool go_on = lines_.feed(bytes, [this](std::string_view text) { return line(text); });
  // Only the unfinished rest is measured, so text without a line feed cannot pile up; 1048576
  // bytes pass, one more fails.
  if (go_on && lines_.pending() > kMaxProgressLine) {
    failure_ = "pull broke: line longer than " + std::to_string(kMaxProgressLine) + " bytes — press download to retry";
    return false;
  }
  return go_on;
}

bool PullProgress::line(std::string_view text) {
  const auto value = json::parse_generic(text);
  if (!value || !value->is_object()) return true;
  if (const auto error = value->find("error"); error != value->end() && error->is_string()) {
    failure_ = "Ollama: " + error->get<std::string>();
    return false;
  }
  if (const auto status = value->find("status"); status != value->end() && status->is_string()) {
    set_detail(job_, status->get_ref<const std::string&>());
  }
  const auto total = value->find("total");
  const auto completed = value->find("completed");
  if (total != value->end() && completed != value->end() && total->is_number_unsigned() &&
      completed->is_number_unsigned()) {
    const auto total_bytes = total->get<std::uint64_t>();
    // After a total of 500, a line with total 20 changes nothing, while another 500 updates
    // got_bytes.
    if (total_bytes >= job_.total_bytes.load()) {
      job_.total_bytes.store(total_bytes);
      job_.got_bytes.store(completed->get<std::uint64_t>());
    }
  }
  return true;
}

}  // namespace dozez::ollama
