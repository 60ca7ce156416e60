// dsh_config: DeepSeek Harness's data directory, under which its profiles and credentials lie.
//
//   auto dir = dsh_config::data_dir();   // ~/.dsh unless overridden
//
// Recomputed on every call; never created here.
#pragma once

#include <filesystem>

namespace vevodaz::dsh_config {

// The first of: the DeepSeek Harness directory override of the settings; $DSH_HOME as it is (not
// trimmed) when set and not empty; <home>/.dsh. Never fails.
std::filesystem::path data_dir();

}  // namespace vevodaz::dsh_config
