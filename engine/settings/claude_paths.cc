/*
 * Looks up the Claude directory override through the settings accessors and hands it to the
 * one-argument overload of the same name, which works out the path.
 */
#include "engine/settings/claude_paths.h"

#include "engine/core/app_type.h"
#include "engine/settings/accessors.h"

namespace vevodaz::config {

std::filesystem::path get_claude_config_dir() {
  return get_claude_config_dir(settings::get_override_dir(AppType::Claude));
}

std::filesystem::path get_claude_settings_path() {
  return get_claude_settings_path(settings::get_override_dir(AppType::Claude));
}

std::filesystem::path get_claude_mcp_path() { return get_claude_mcp_path(settings::get_override_dir(AppType::Claude)); }

}  // namespace vevodaz::config
