/*
 * Resolves OpenCode's directory: an override from the settings wins, otherwise the path is built
 * under the home directory.
 */
#include "engine/tools/opencode_config.h"

#include "engine/core/config.h"
#include "engine/settings/accessors.h"

namespace vevodaz::opencode_config {

std::filesystem::path get_opencode_dir() {
  if (auto dir = settings::get_override_dir(AppType::OpenCode)) return *dir;
  return config::get_home_dir() / ".config" / "opencode";
}

}  // namespace vevodaz::opencode_config
