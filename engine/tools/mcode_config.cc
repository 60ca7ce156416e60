#include "engine/tools/mcode_config.h"

#include <cstdlib>

#include "engine/core/config.h"
#include "engine/core/unicode_text.h"

namespace vevodaz::mcode_config {

std::filesystem::path data_dir() {
  for (const char* name : {"MINIMAX_DATA_DIR", "MAVIS_DATA_DIR"}) {
    if (const char* value = std::getenv(name)) {
      std::string_view trimmed = trim_unicode_whitespace(value);
      if (!trimmed.empty()) return std::filesystem::path(trimmed);
    }
  }
  return config::get_home_dir() / ".minimax";
}

}  // namespace vevodaz::mcode_config
