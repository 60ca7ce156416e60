// Where Claude Code keeps its configuration: its directory, its settings file and its MCP file.
//
//   auto dir = config::get_claude_config_dir(override_dir);     // ~/.claude unless overridden
//   auto settings = config::get_claude_settings_path(override_dir);
//   auto mcp = config::get_claude_mcp_path(override_dir);       // ~/.claude.json by default
//
// `override_dir` is the Claude Code directory override of the settings (none when unset). Paths
// are recomputed on every call, so a change of "VEVODAZ_TEST_HOME" or of the override takes
// effect on the next call. Callable from any thread; nothing is created.
#pragma once

#include <filesystem>
#include <optional>

namespace vevodaz::config {

// The override when there is one, else get_home_dir() / ".claude".
std::filesystem::path get_claude_config_dir(const std::optional<std::filesystem::path>& override_dir);

// In the Claude directory: "settings.json" if it exists, else "claude.json" if that exists, else
// "settings.json". A file, a directory or a link to either counts as existing.
std::filesystem::path get_claude_settings_path(const std::optional<std::filesystem::path>& override_dir);

// ".claude.json" in the home directory (beside the default directory, not inside it), unless the
// override names another directory than the default one: then ".claude.json" inside the override.
std::filesystem::path get_claude_mcp_path(const std::optional<std::filesystem::path>& override_dir);

}  // namespace vevodaz::config
