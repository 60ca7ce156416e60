/*
 * Tries the sources in order and returns at the first that answers, so a settings override hides
 * HERMES_HOME.
 */
#include "engine/tools/hermes_config.h"

#include <cstdlib>
#include <string>

#include "engine/core/config.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"
#include "engine/settings/accessors.h"

namespace vevodaz::hermes_config {

std::filesystem::path get_hermes_dir() {
  if (auto dir = settings::get_override_dir(AppType::Hermes)) return *dir;
  if (const char* value = std::getenv("HERMES_HOME")) {
    std::string text = formats::text::lossy_utf8(value);
    std::string_view trimmed = trim_unicode_whitespace(text);
    // A HERMES_HOME of nothing but whitespace counts as unset and falls through to the default.
    if (!trimmed.empty()) return std::filesystem::path(trimmed);
  }
  return config::get_home_dir() / ".hermes";
}

}  // namespace vevodaz::hermes_config
