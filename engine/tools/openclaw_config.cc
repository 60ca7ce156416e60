/*
 * Resolves OpenClaw's directory: the settings override wins, and the home directory is consulted
 * only without one.
 */
#include "engine/tools/openclaw_config.h"

#include "engine/core/config.h"
#include "engine/settings/accessors.h"

namespace vevodaz::openclaw_config {

std::filesystem::path get_openclaw_dir() {
  if (auto dir = settings::get_override_dir(AppType::OpenClaw)) return *dir;
  return config::get_home_dir() / ".openclaw";
}

}  // namespace vevodaz::openclaw_config
