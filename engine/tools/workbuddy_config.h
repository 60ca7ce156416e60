// workbuddy_config: WorkBuddy's directory, where its "models.json" lies.
//
//   auto dir = workbuddy_config::data_dir();   // ~/.workbuddy unless WORKBUDDY_CONFIG_DIR says otherwise
//
// No per-tool override of the settings applies. Recomputed on every call.
#pragma once

#include <filesystem>

namespace vevodaz::workbuddy_config {

// $WORKBUDDY_CONFIG_DIR trimmed, when that is not blank; else <home>/.workbuddy. Never fails.
std::filesystem::path data_dir();

}  // namespace vevodaz::workbuddy_config
