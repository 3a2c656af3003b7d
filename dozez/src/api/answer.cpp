/*
 * Builds the answers that routes share from a JSON value or from a failed settings write. Both
 * json_answer overloads go through one template, so an exception from the writer is treated alike
 * for either.
 */
#include "api/answer.hpp"

#include <system_error>

#include "json/write.hpp"
#include "store/files.hpp"

namespace dozez::api {

namespace {

template <class J>
http::Response write_answer(const J& value, int status) {
  try {
    return http::Response::json(status, json::write_compact(value));
  } catch (const std::exception& e) {
    return http::Response::text(500, e.what());
  }
}

}  // namespace

http::Response json_answer(const nlohmann::ordered_json& value, int status) {
  return write_answer(value, status);
}

http::Response json_answer(const nlohmann::json& value, int status) { return write_answer(value, status); }

http::Response settings_failure(const daemon_json::Failure& failure) {
  // Tested before a status is chosen: a shortage carries a code too and would otherwise go out as
  // a 500.
  if (store::shortage(failure.code)) throw std::system_error(failure.code, failure.what);
  // Only the file work carries the system's error; a refusal of content carries none.
  return http::Response::text(failure.code ? 500 : 400, failure.text());
}

}  // namespace dozez::api
