#pragma once
// Answers shared by the routes: a JSON record (500 with the writer's text when it has no JSON
// form), the bare status of a failed Vesk lookup and a settings write that failed.
#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "settings/daemon_json.hpp"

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

// The answer to a daemon.json change that failed. A change refused over what the file or the
// request holds (a root or section that is no object, a value the change refuses) is 400 with its
// text. A file the daemon could not read or write (no permission, a link to nothing, a full disk)
// is the daemon's failure, not the request's: 500 with the file and the system's reason ("cannot
// read daemon.json: Permission denied"). One that failed for want of descriptors or memory is
// thrown as a std::system_error, which the server answers 503.
http::Response settings_failure(const daemon_json::Failure& failure);

}  // namespace dozez::api
