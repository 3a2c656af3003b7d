/*
 * Asks an Ollama server for its model list and reads its JSON answers. Nothing means no usable
 * answer, while an empty list is a valid one; the install relies on this to tell that the server
 * runs.
 */
#include "ollama/models.hpp"

#include <algorithm>
#include <utility>

#include "http_client/client.hpp"
#include "json/record.hpp"

namespace dozez::ollama {

std::optional<std::vector<std::string>> tags_names(std::string_view body) {
  const auto value = json::parse_generic(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto models = value->find("models");
  if (models == value->end() || !models->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& model : *models) {
    if (!model.is_object()) continue;
    const auto name = model.find("name");
    if (name != model.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  // Repeated names are kept.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::vector<std::string>> list_models(std::string_view address) {
  http_client::ClientRequest request;
  request.url = std::string(address) + "/api/tags";
  request.total_timeout = std::chrono::duration_cast<http_client::Millis>(kListLimit);
  const auto response = http_client::Client().send(request);
  // Only a failed request ends here; an error page fails later in tags_names unless it has the
  // expected shape.
  if (!response) return std::nullopt;
  return tags_names(response->body);
}

std::expected<PsResp, json::ReadError> read_ps(std::string_view body) { return json::read<PsResp>(body); }

}  // namespace dozez::ollama
