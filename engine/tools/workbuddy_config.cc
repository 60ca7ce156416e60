#include "engine/tools/workbuddy_config.h"

#include <cstdlib>

#include "engine/core/config.h"
#include "engine/core/unicode_text.h"

namespace vevodaz::workbuddy_config {

std::filesystem::path data_dir() {
  if (const char* value = std::getenv("WORKBUDDY_CONFIG_DIR")) {
    std::string_view trimmed = trim_unicode_whitespace(value);
    if (!trimmed.empty()) return std::filesystem::path(trimmed);
  }
  return config::get_home_dir() / ".workbuddy";
}

}  // namespace vevodaz::workbuddy_config
