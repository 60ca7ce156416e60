// What Codex's client state was and since when: two small histories in the engine directory, one of
// the catalog file the engine writes for Codex ("codex-catalog-history.json") and one of the login in
// Codex's "auth.json" ("codex-login-history.json"). Each is a list of generations, oldest first, at
// most 32: a fingerprint of the state and the moment it was first seen.
//
//   codex_client_catalog::observe(config::get_app_config_dir());   // after every Codex write
//
// A new generation is added only when the fingerprint changes; nothing here ever fails its caller
// (unreadable inputs give "none" or no login fingerprint, file errors are logged).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/clock.h"

namespace vevodaz::services::provider::codex_client_catalog {

inline constexpr std::string_view kCatalogHistoryFile = "codex-catalog-history.json";
inline constexpr std::string_view kLoginHistoryFile = "codex-login-history.json";
inline constexpr std::size_t kMaxGenerations = 32;

struct Generation {
  std::uint64_t since_ms = 0;  // "sinceMs"
  std::string fingerprint;     // "fingerprint"
  friend bool operator==(const Generation&, const Generation&) = default;
};

// Records the current catalog fingerprint and, when there is one, the login fingerprint, both with
// one reading of `clock`.
void observe(const std::filesystem::path& directory, const Clock& clock = Clock::system());

// Appends a generation to the history file when its last fingerprint differs (keeping the last 32)
// and returns the list; an unparsable file counts as empty.
std::vector<Generation> record_history(const std::filesystem::path& directory, std::string_view file_name,
                                       const std::string& fingerprint, std::uint64_t now_ms);

// The SHA-256 (hex) of the engine's catalog file when Codex's live config.toml selects it, else "none".
std::string current_fingerprint();

// When Codex keeps its login in "auth.json" and that file names an account: the SHA-256 (hex) of the
// compact array [account id as stored, user identity or null]. Else none.
std::optional<std::string> current_login_fingerprint();

}  // namespace vevodaz::services::provider::codex_client_catalog
