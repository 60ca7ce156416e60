// copilot_config: where GitHub Copilot CLI keeps its files.
//
//   auto dir = copilot_config::copilot_dir();        // ~/.copilot unless COPILOT_HOME says otherwise
//   auto cards = copilot_config::providers_path();   // COPILOT_PROVIDERS_CONFIG, else <dir>/providers.json
//
// No per-tool override of the settings applies. Recomputed on every call; nothing is created here.
// The readers are in copilot_config/files.h, the checks in copilot_config/validation.h and the
// writers of providers.json in copilot_config/writes.h.
#pragma once

#include <filesystem>

namespace vevodaz::copilot_config {

// $COPILOT_HOME unchanged (no trimming, no expansion) when set and not empty; else <home>/.copilot.
std::filesystem::path copilot_dir();
// <copilot dir>/settings.json: the CLI's own settings (the selected model); the engine only reads it.
std::filesystem::path settings_path();
// $COPILOT_PROVIDERS_CONFIG unchanged when set and not empty (a relative value is relative to the
// working directory); else <copilot dir>/providers.json. Only this file moves with the variable.
std::filesystem::path providers_path();

}  // namespace vevodaz::copilot_config
