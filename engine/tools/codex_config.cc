#include "engine/tools/codex_config.h"

#include "engine/core/config.h"
#include "engine/settings/accessors.h"

namespace vevodaz::codex_config {

std::filesystem::path get_codex_config_dir() {
  if (auto dir = settings::get_override_dir(AppType::Codex)) return *dir;
  return config::get_home_dir() / ".codex";
}

}  // namespace vevodaz::codex_config
