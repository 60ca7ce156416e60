// mcode_config: MiniMax Code's data directory, where its "config.yaml" lies.
//
//   auto dir = mcode_config::data_dir();   // ~/.minimax unless the environment says otherwise
//
// The engine's per-tool directory overrides do not apply to this tool. Recomputed on every call.
#pragma once

#include <filesystem>

namespace vevodaz::mcode_config {

// $MINIMAX_DATA_DIR trimmed, when that is not empty; else $MAVIS_DATA_DIR the same way; else
// <home>/.minimax. Never fails.
std::filesystem::path data_dir();

}  // namespace vevodaz::mcode_config
