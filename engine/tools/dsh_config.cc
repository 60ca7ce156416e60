/*
 * Works out the data directory from the settings, the environment and the home directory, in that
 * order.
 */
#include "engine/tools/dsh_config.h"

#include <cstdlib>

#include "engine/core/config.h"
#include "engine/settings/accessors.h"

namespace vevodaz::dsh_config {

std::filesystem::path data_dir() {
  if (auto dir = settings::get_override_dir(AppType::Dsh)) return *dir;
  const char* value = std::getenv("DSH_HOME");
  // An empty path would make names joined to it relative to the working directory.
  if (value != nullptr && *value != '\0') return value;
  return config::get_home_dir() / ".dsh";
}

}  // namespace vevodaz::dsh_config
