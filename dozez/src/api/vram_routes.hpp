#pragma once
// The GPU's memory and telemetry:
//   GET  /v1/vram               get_vram          VramSummary; always 200
//   POST /v1/vram/:id/:action   post_vram_action  202, or 400 {"error"}
//   GET  /v1/gpu                get_gpu           GpuStats; always 200
// The Ollama runtime asked is the active Vesk's when its mind is an Ollama mind, else the
// default one; a locked vault only means the default.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/engine_routes.hpp"
#include "api/table.hpp"
#include "app/app_state.hpp"
#include "vram/summary.hpp"

namespace dozez::api {

// The Ollama address of the active Vesk's mind, else vram::kDefaultOllamaAddress. Blocks.
std::string active_ollama_address(AppState& state);

Endpoint get_vram(std::shared_ptr<AppState> state, SidecarAccess lanes, vram::SummarySources sources);
Endpoint post_vram_action(std::shared_ptr<AppState> state, SidecarAccess lanes, std::chrono::milliseconds ollama_limit);
Endpoint get_gpu(std::filesystem::path nvml);

}  // namespace dozez::api
