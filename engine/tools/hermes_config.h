// hermes_config: Hermes' home directory, where its "config.yaml" lies.
//
//   auto dir = hermes_config::get_hermes_dir();   // ~/.hermes unless overridden
//
// Recomputed on every call; the directory is neither created nor checked here.
#pragma once

#include <filesystem>

namespace vevodaz::hermes_config {

// The first of: the Hermes directory override of the settings; $HERMES_HOME (invalid UTF-8
// replaced, trimmed) when that is not empty; <home>/.hermes. Never fails.
std::filesystem::path get_hermes_dir();

}  // namespace vevodaz::hermes_config
