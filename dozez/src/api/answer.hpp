#pragma once
// Answers shared by the routes: a JSON record (500 with the writer's text when it has no JSON
// form) and the bare status of a failed Vesk lookup.
#include <nlohmann/json.hpp>

#include "http/message.hpp"

namespace dozez {
// Declared with the shared state (app/app_state.hpp); its values are the statuses it answers.
enum class LookupError : int;
}  // namespace dozez

namespace dozez::api {

// 200 (or `status`) with the compact JSON; 500 with the writer's error as plain text.
http::Response json_answer(const nlohmann::ordered_json& value, int status = 200);
http::Response json_answer(const nlohmann::json& value, int status = 200);

// 423 or 404, bare.
inline http::Response lookup_failure(LookupError e) { return http::Response::bare(static_cast<int>(e)); }

}  // namespace dozez::api
