// Where Oh My Pi keeps its files: the active profile, the agent directory, and the models and
// MCP files in it.
//
//   VZ_TRY(auto models, omp_config::get_omp_models_path());   // …/.omp/agent/models.yml
//   VZ_TRY(auto mcp, omp_config::get_omp_mcp_path());         // …/.omp/agent/mcp.json
//
// Oh My Pi's own variables decide the directory: OMP_PROFILE (else PI_PROFILE) selects a
// profile, PI_CONFIG_DIR names the configuration folder below the home (default ".omp"), and
// PI_CODING_AGENT_DIR names an explicit agent directory. The settings' `ompConfigDir` override,
// when set, holds both files directly and the environment is not consulted for them.
//
// Nothing here writes, creates or caches: every call reads the environment and settings anew, so
// a caller that computes the path twice in one operation sees the same answer unless the
// environment changed in between.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.h"

namespace vevodaz::omp_config {

// A profile name, or none for the empty text and "default" (after trimming Unicode white space).
// A name is 1 to 64 bytes of lowercase ASCII letters, digits, ".", "-" and "_", starts with a
// letter or digit, does not end with ".", and its stem (before the first ".") is no reserved
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9). Anything else: Config "Invalid Oh My Pi
// profile: {trimmed text}".
[[nodiscard]] Result<std::optional<std::string>> normalize_profile(std::optional<std::string_view> text);

// OMP_PROFILE when set at all (even empty), else PI_PROFILE; bytes that are not UTF-8 are
// replaced by U+FFFD (and then fail); normalised.
[[nodiscard]] Result<std::optional<std::string>> get_omp_active_profile();

// The configuration folder: `home` joined with the PI_CONFIG_DIR text without its leading "/"
// characters (so it always lies below the home), or home/.omp when the text is absent or empty.
std::filesystem::path config_dir_of(const std::filesystem::path& home, std::optional<std::string_view> config_dir_text);

// The agent directory: C/profiles/<active_profile>/agent when a profile is active; else the
// agent-directory variable when it is given and not empty (relative paths joined to the current
// directory), unless it names C/profiles/<env_profile>/agent, which leaves C/agent; else C/agent.
// Error: Config "Cannot resolve Oh My Pi agent directory: {}" when a relative directory meets an
// unreadable current directory.
[[nodiscard]] Result<std::filesystem::path> native_agent_dir(const std::filesystem::path& home,
                                                             std::optional<std::string_view> config_dir_text,
                                                             const std::optional<std::string>& active_profile,
                                                             const std::optional<std::string>& env_profile = std::nullopt,
                                                             std::optional<std::string_view> agent_dir_env = std::nullopt);

// The agent directory from the environment (see above); an invalid active profile is its error.
[[nodiscard]] Result<std::filesystem::path> get_omp_native_agent_dir();

// The folder holding the models and MCP files: the override when set, else the agent directory.
[[nodiscard]] Result<std::filesystem::path> get_omp_files_dir();

// models.yml in that folder when it exists, else models.yaml when that exists, else models.yml.
// "Exists": its metadata can be read, links followed.
[[nodiscard]] Result<std::filesystem::path> get_omp_models_path();

// mcp.json in that folder (no existence check).
[[nodiscard]] Result<std::filesystem::path> get_omp_mcp_path();

}  // namespace vevodaz::omp_config
