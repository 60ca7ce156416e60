#include "engine/tools/codex_config.h"

#include "engine/core/config.h"
#include "engine/settings/accessors.h"

namespace vevodaz::codex_config {

std::filesystem::path get_codex_config_dir() {
  if (auto dir = settings::get_override_dir(AppType::Codex)) return *dir;
  return config::get_home_dir() / ".codex";
}

std::filesystem::path get_codex_auth_path() { return get_codex_config_dir() / "auth.json"; }

std::filesystem::path get_codex_model_catalog_path() { return get_codex_config_dir() / "vantrel-model-catalog.json"; }

}  // namespace vevodaz::codex_config
