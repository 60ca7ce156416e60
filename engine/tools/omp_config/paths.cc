/*
 * Resolves Oh My Pi's directories and file paths from settings and environment variables. The
 * models and MCP lookups both start from the files directory, which is the settings override or
 * else the native agent directory. For the latter, one function reads the variables and passes
 * them as arguments to `native_agent_dir`, which applies the precedence and itself consults only
 * the current directory. Profile names are validated before they become part of a path.
 */
#include "engine/tools/omp_config/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/app_type.h"
#include "engine/core/config.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"
#include "engine/settings/accessors.h"

namespace vevodaz::omp_config {
namespace fs = std::filesystem;
namespace {

// The name becomes one directory component: the allowed characters exclude "/", and the rule for
// the first character excludes "." and "..".
bool valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front()) || name.back() == '.') return false;
  for (char c : name) {
    if (!lower_or_digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  // Only the part before the first dot is compared, in upper case: "con.work" gives CON and is
  // refused, while "console" passes.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL"}) {
    if (stem == reserved) return false;
  }
  // Needs exactly four characters, so "com1" is refused and "com10" is allowed.
  return !(stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9');
}

// Keeps unset (none) apart from set but empty (""), which the profile lookup depends on.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A variable read as Unicode text: unset, not UTF-8 and (when `empty_is_unset`) empty give none.
std::optional<std::string> env_text(const char* name, bool empty_is_unset) {
  auto v = env_raw(name);
  if (!v || !formats::text::is_valid_utf8(*v) || (empty_is_unset && v->empty())) return std::nullopt;
  return v;
}

}  // namespace

Result<std::optional<std::string>> normalize_profile(std::optional<std::string_view> text) {
  const std::string_view trimmed = trim_unicode_whitespace(text.value_or(""));
  // A successful result holding none means no profile. The comparison is case-sensitive, so
  // "Default" goes on to validation and fails there on its capital letter.
  if (trimmed.empty() || trimmed == "default") return std::optional<std::string>();
  if (valid_profile_name(trimmed)) return std::optional<std::string>(std::string(trimmed));
  return std::unexpected(AppError::config(fmt::format("Invalid Oh My Pi profile: {}", trimmed)));
}

Result<std::optional<std::string>> get_omp_active_profile() {
  // An empty OMP_PROFILE still counts as set: PI_PROFILE is not consulted and the result is no
  // profile.
  auto profile = env_raw("OMP_PROFILE");
  if (!profile) profile = env_raw("PI_PROFILE");
  if (!profile) return normalize_profile(std::nullopt);
  const std::string text = formats::text::lossy_utf8(*profile);
  return normalize_profile(text);
}

fs::path config_dir_of(const fs::path& home, std::optional<std::string_view> config_dir_text) {
  if (!config_dir_text || config_dir_text->empty()) return home / ".omp";
  // Joining an absolute path would replace `home` altogether. Without its slashes "/cfg" becomes
  // home/cfg, and "//" leaves `home` itself.
  std::string_view rel = *config_dir_text;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return rel.empty() ? home : home / rel;
}

Result<fs::path> native_agent_dir(const fs::path& home, std::optional<std::string_view> config_dir_text,
                                  const std::optional<std::string>& active_profile,
                                  const std::optional<std::string>& env_profile,
                                  std::optional<std::string_view> agent_dir_env) {
  const fs::path c = config_dir_of(home, config_dir_text);
  // An active profile wins even when an explicit agent directory is given.
  if (active_profile) return c / "profiles" / *active_profile / "agent";
  if (agent_dir_env && !agent_dir_env->empty()) {
    const fs::path dir(*agent_dir_env);
    // A variable that only points at PI_PROFILE's own profile directory, while OMP_PROFILE
    // selects no profile, is Oh My Pi's launcher talking about the profile OMP_PROFILE overrode.
    if (!env_profile || dir != c / "profiles" / *env_profile / "agent") {
      if (dir.is_absolute()) return dir;
      std::error_code ec;
      // The error-code overload lets a failure be returned as a Result instead of thrown.
      fs::path cwd = fs::current_path(ec);
      if (ec) {
        return std::unexpected(AppError::config(fmt::format("Cannot resolve Oh My Pi agent directory: {}", ec.message())));
      }
      return cwd / dir;
    }
  }
  return c / "agent";
}

Result<fs::path> get_omp_native_agent_dir() {
  VZ_TRY(auto profile, get_omp_active_profile());
  const auto config_text = env_text("PI_CONFIG_DIR", true);
  const auto agent_dir = env_raw("PI_CODING_AGENT_DIR");
  std::optional<std::string> env_profile;
  // Used only to recognise PI_PROFILE's own directory, so an invalid name is ignored here. It
  // matters when OMP_PROFILE is set: with OMP_PROFILE=default, PI_PROFILE=work and an agent
  // directory of C/profiles/work/agent, the result is C/agent.
  if (auto pi = env_text("PI_PROFILE", false)) {
    if (auto normalized = normalize_profile(*pi)) env_profile = std::move(*normalized);
  }
  // These views borrow from the local strings above, which must outlive the call below.
  std::optional<std::string_view> config_view, agent_view;
  if (config_text) config_view = *config_text;
  if (agent_dir) agent_view = *agent_dir;
  return native_agent_dir(config::get_home_dir(), config_view, profile, env_profile, agent_view);
}

Result<fs::path> get_omp_files_dir() {
  // Returning early means an invalid profile in the environment is no error while an override is
  // set.
  if (auto dir = settings::get_override_dir(AppType::Omp)) return *dir;
  return get_omp_native_agent_dir();
}

Result<fs::path> get_omp_models_path() {
  VZ_TRY(fs::path dir, get_omp_files_dir());
  auto exists = [](const fs::path& p) {
    struct stat st {};
    // Any `stat` failure counts as absent, and a directory of that name counts as present.
    return ::stat(p.c_str(), &st) == 0;
  };
  if (exists(dir / "models.yml")) return dir / "models.yml";
  if (exists(dir / "models.yaml")) return dir / "models.yaml";
  return dir / "models.yml";
}

Result<fs::path> get_omp_mcp_path() {
  VZ_TRY(fs::path dir, get_omp_files_dir());
  return dir / "mcp.json";
}

}  // namespace vevodaz::omp_config
