// opencode_config: OpenCode's configuration directory.
//
//   auto dir = opencode_config::get_opencode_dir();   // ~/.config/opencode unless overridden
//
// Recomputed on every call from the settings' OpenCode directory override and
// config::get_home_dir; the directory need not exist and is never created here.
#pragma once

#include <filesystem>

namespace vevodaz::opencode_config {

// The OpenCode directory override of the settings when one is set, else <home>/.config/opencode
// (that folder under the home itself, whatever XDG_CONFIG_HOME says). Never fails.
std::filesystem::path get_opencode_dir();

}  // namespace vevodaz::opencode_config
