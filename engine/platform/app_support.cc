/*
 * Chooses the folder by platform at compile time and reads the environment anew on each call.
 */
#include "engine/platform/app_support.h"

#include <cstdlib>

namespace vevodaz::platform {

std::filesystem::path app_support_in(const std::filesystem::path& home) {
#ifdef __APPLE__
  return home / "Library" / "Application Support";
#else
  // An empty value counts as unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    std::filesystem::path p(xdg);
    if (p.is_absolute()) return p;
  }
  return home / ".config";
#endif
}

}  // namespace vevodaz::platform
