// DeepSeek Harness's files under its data directory, which profile files the engine writes and
// reads, which of them is authoritative, and how errors name the profile whose file is invalid.
//
//   auto targets = dsh_config::target_paths();          // web, desktop (+ headless, acp if present)
//   auto index = dsh_config::authoritative_index(targets);
//   return dsh_config::name_invalid_profile(error, targets, texts);  // "... (…/profiles/acp/cordis.patch.yml)"
//
// The data directory itself is `dsh_config::data_dir()` (engine/tools/dsh_config.h). Every profile
// runs with its own patch file, profiles/<profile>/cordis.patch.yml; web and desktop are always
// targets, headless and acp only when their file exists. Nothing here fails or creates anything;
// a file "exists" when its metadata can be read (links followed), any error counting as missing.
// Recomputed on every call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/tools/dsh_config.h"

namespace vevodaz::dsh_config {

inline constexpr std::string_view kProfileFileName = "cordis.patch.yml";
inline constexpr std::string_view kCredentialsFileName = ".credentials.yaml";
inline constexpr std::string_view kReceiptFileName = ".vantrel-profile-sync.json";
// Every error of a profile text that does not parse begins with this; the file's path is appended.
inline constexpr std::string_view kInvalidProfileYaml = "Invalid DeepSeek Harness profile YAML";

// profiles/<name>/cordis.patch.yml under the data directory.
std::filesystem::path profile_path(std::string_view name);
// The home-level patch every profile reads (cordis.patch.yml in the data directory).
std::filesystem::path home_patch_path();
// .credentials.yaml in the data directory.
std::filesystem::path credentials_path();
// .vantrel-profile-sync.json in the data directory.
std::filesystem::path receipt_path();

// The name of the directory holding `path`; "profile" when there is none or it is not UTF-8.
std::string profile_name(const std::filesystem::path& path);

// Whether the file's metadata can be read (links followed).
bool file_exists(const std::filesystem::path& path);

// The profile files the engine writes, in the order web, desktop, headless, acp; headless and
// acp only when their file exists. Paths in one directory (a profile directory that is a link to
// another) count once, under the first profile.
std::vector<std::filesystem::path> target_paths();
// The authoritative profile file: web or desktop, whichever exists first; else the first target
// that exists; else the web file.
std::filesystem::path config_path();
// The files read when providers are listed: the authoritative file first, then every other
// target that exists. Never empty.
std::vector<std::filesystem::path> read_paths();
// The position of `config_path()` in `paths` (paths compared by components, not resolved); 0
// when it is not there.
std::size_t authoritative_index(const std::vector<std::filesystem::path>& paths);

// Path equality by components: repeated and trailing separators and "." steps do not count;
// nothing is resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// An invalid-YAML error with " (<path>)" appended; every other error unchanged.
AppError with_profile_path(AppError error, const std::filesystem::path& path);
// For an invalid-YAML error: the parse error of the first profile file among `paths` (parallel
// to `texts`) whose text does not parse, named with its path. Every other error, or when no
// profile text fails to parse, is returned unchanged.
AppError name_invalid_profile(AppError error, const std::vector<std::filesystem::path>& paths,
                              const std::vector<std::string>& texts);

}  // namespace vevodaz::dsh_config
