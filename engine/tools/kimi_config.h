// kimi_config: Kimi Code's data directory, where its "config.toml" lies.
//
//   auto dir = kimi_config::data_dir();   // ~/.kimi-code unless KIMI_CODE_HOME says otherwise
//
// No per-tool override of the settings applies. Recomputed on every call.
#pragma once

#include <filesystem>

namespace vevodaz::kimi_config {

// $KIMI_CODE_HOME as it is (not trimmed) when set and not empty; else <home>/.kimi-code. Never fails.
std::filesystem::path data_dir();

}  // namespace vevodaz::kimi_config
