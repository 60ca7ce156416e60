/*
 * Works out the paths from the override or the home directory, looking at the disk to choose
 * between the two settings file names.
 */
#include "engine/core/claude_paths.h"

#include <sys/stat.h>

#include "engine/core/config.h"

namespace vevodaz::config {
namespace {

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  // `stat` follows links, so a dangling link counts as absent, as does a path that cannot be
  // examined.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path get_claude_config_dir(const std::optional<std::filesystem::path>& override_dir) {
  if (override_dir) return *override_dir;
  return get_home_dir() / ".claude";
}

std::filesystem::path get_claude_settings_path(const std::optional<std::filesystem::path>& override_dir) {
  const std::filesystem::path dir = get_claude_config_dir(override_dir);
  std::filesystem::path settings = dir / "settings.json";
  if (metadata_readable(settings)) return settings;
  std::filesystem::path legacy = dir / "claude.json";
  if (metadata_readable(legacy)) return legacy;
  return settings;
}

std::filesystem::path get_claude_mcp_path(const std::optional<std::filesystem::path>& override_dir) {
  const std::filesystem::path home = get_home_dir();
  // Compares keys rather than raw paths, so an override that merely spells the default directory
  // differently still gets the file beside it.
  if (!override_dir || comparable_path_key(*override_dir) == comparable_path_key(home / ".claude")) {
    return home / ".claude.json";
  }
  return *override_dir / ".claude.json";
}

}  // namespace vevodaz::config
