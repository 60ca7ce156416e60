/*
 * Works out the Copilot CLI paths from the environment: both file paths build on copilot_dir, so
 * COPILOT_HOME moves them together, except where COPILOT_PROVIDERS_CONFIG names the providers file
 * itself.
 */
#include "engine/tools/copilot_config.h"

#include <cstdlib>

#include "engine/core/config.h"

namespace vevodaz::copilot_config {

std::filesystem::path copilot_dir() {
  const char* value = std::getenv("COPILOT_HOME");
  if (value != nullptr && *value != '\0') return value;
  return config::get_home_dir() / ".copilot";
}

std::filesystem::path settings_path() { return copilot_dir() / "settings.json"; }

std::filesystem::path providers_path() {
  const char* value = std::getenv("COPILOT_PROVIDERS_CONFIG");
  if (value != nullptr && *value != '\0') return value;
  return copilot_dir() / "providers.json";
}

}  // namespace vevodaz::copilot_config
