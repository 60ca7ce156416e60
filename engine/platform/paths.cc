/*
 * Finds per-user directories from environment variables, falling back to a path below the home
 * directory for configuration and data. The home directory itself comes from HOME or, failing
 * that, the password database. The runtime directory has no fallback.
 */
#include "engine/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vevodaz::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  // A relative value is treated like an unset one, so callers go on to their default.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> os_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no fixed size to suggest; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving result null, so both are
  // checked. pw_dir points into buf, so the path is copied out before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_support_dir() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  if (auto home = os_home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  if (auto home = os_home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace vevodaz::platform
