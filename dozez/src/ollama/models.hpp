#pragma once
// What a local Ollama runtime holds: the models it has ("/api/tags") and the models it keeps in
// memory ("/api/ps").
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace dozez::ollama {

// Bounds the whole tags request, so the status stays quick when Ollama is not running.
inline constexpr std::chrono::seconds kListLimit{3};

// The names of the models Ollama has, in ascending byte order, or nothing when it does not
// answer in time or its answer is not JSON with a "models" array. Elements without a text
// "name" are skipped; the HTTP status is not looked at. Blocks (at most kListLimit).
std::optional<std::vector<std::string>> list_models(std::string_view address);

// The names a tags body lists, as list_models reads them.
std::optional<std::vector<std::string>> tags_names(std::string_view body);

struct PsModel {
  std::string name;
  std::uint64_t size_vram = 0;  // bytes of GPU memory the model occupies; 0 when not given

  static constexpr std::string_view kName = "PsModel";
  void fields(auto& f) {
    f.required("name", name);
    f.defaulted("size_vram", size_vram);
  }
};

struct PsResp {
  std::vector<PsModel> models;

  static constexpr std::string_view kName = "PsResp";
  void fields(auto& f) { f.required("models", models); }
};

// An "/api/ps" body, read strictly: a missing or mistyped "models" or "name", or a mistyped
// "size_vram" (a negative size included), makes it unreadable; a model without "size_vram" holds
// 0; other keys are ignored.
std::expected<PsResp, json::ReadError> read_ps(std::string_view body);

}  // namespace dozez::ollama
