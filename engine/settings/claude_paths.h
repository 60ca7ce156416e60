// Claude Code's paths as the running engine sees them: the forms of engine/core/claude_paths.h
// with the Claude Code directory override read from the process-wide settings store.
//
//   auto settings_file = config::get_claude_settings_path();
//
// They live beside the settings because the core module sits below the settings store and cannot
// read it. Recomputed on every call; callable from any thread.
#pragma once

#include <filesystem>

#include "engine/core/claude_paths.h"

namespace vevodaz::config {

std::filesystem::path get_claude_config_dir();
std::filesystem::path get_claude_settings_path();
std::filesystem::path get_claude_mcp_path();

}  // namespace vevodaz::config
