#include "engine/tools/kimi_config.h"

#include <cstdlib>

#include "engine/core/config.h"

namespace vevodaz::kimi_config {

std::filesystem::path data_dir() {
  const char* value = std::getenv("KIMI_CODE_HOME");
  if (value != nullptr && *value != '\0') return value;
  return config::get_home_dir() / ".kimi-code";
}

}  // namespace vevodaz::kimi_config
