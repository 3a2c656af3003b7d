#pragma once
// The daemon's three downloadable pieces, installed and followed from the browser:
//   GET  /v1/enginepack          get_enginepack     EnginePackProgress
//   POST /v1/enginepack/install  install_enginepack bare 202; 400 with the reason
//   GET  /v1/update              get_update         UpdateInfo
//   POST /v1/update/install      install_update     bare 202; 400 with the refusal
//   GET  /v1/ollama              get_ollama         OllamaStatus
//   POST /v1/ollama/install      install_ollama     bare 202, always
//   POST /v1/ollama/pull         pull_ollama_model  PullReq; bare 202, always
//   GET  /v1/ollama-models       get_ollama_models  sorted names; [] when Ollama cannot be listed
// Each install starts the job's task and answers at once; the status route shows how it goes.
#include <filesystem>

#include "api/engine_routes.hpp"
#include "api/table.hpp"
#include "ollama/context.hpp"
#include "update/release.hpp"

namespace dozez::api {

Endpoint get_enginepack(std::filesystem::path data_dir, SidecarAccess lanes);
Endpoint install_enginepack(std::filesystem::path data_dir, SidecarAccess lanes);
Endpoint get_update(update::Context ctx);
Endpoint install_update(update::Context ctx);
Endpoint get_ollama(ollama::Context ctx);
Endpoint install_ollama(ollama::Context ctx);
Endpoint pull_ollama_model(ollama::Context ctx);
Endpoint get_ollama_models(ollama::Context ctx);

}  // namespace dozez::api
