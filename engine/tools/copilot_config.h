// copilot_config: the GitHub Copilot CLI directory.
//
//   auto dir = copilot_config::copilot_dir();   // ~/.copilot unless COPILOT_HOME says otherwise
//
// No per-tool override of the settings applies. Recomputed on every call.
#pragma once

#include <filesystem>

namespace vevodaz::copilot_config {

// $COPILOT_HOME unchanged (no trimming, no expansion) when set and not empty; else <home>/.copilot.
std::filesystem::path copilot_dir();
// <copilot dir>/settings.json: the CLI's own settings (the selected model); the engine only reads it.
std::filesystem::path settings_path();

}  // namespace vevodaz::copilot_config
