#include "engine/tools/pi_config.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/formats/text/utf8.h"
#include "engine/settings/accessors.h"

namespace vevodaz::pi_config {

Result<std::filesystem::path> get_pi_agent_dir() {
  std::filesystem::path dir;
  std::string_view label;
  const char* env = std::getenv("PI_CODING_AGENT_DIR");
  if (auto override_dir = settings::get_override_dir(AppType::Pi)) {
    dir = *override_dir;
    label = "Pi settings override";
  } else if (env != nullptr && *env != '\0') {
    dir = settings::resolve_override_path(formats::text::lossy_utf8(env));
    label = "PI_CODING_AGENT_DIR";
  } else {
    dir = config::get_home_dir() / ".pi" / "agent";
    label = "Pi default";
  }
  if (!dir.is_absolute())
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} must resolve to an absolute directory: {}", label, path_display(dir))));
  return dir;
}

}  // namespace vevodaz::pi_config
