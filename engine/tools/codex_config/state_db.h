// Where Codex's SQLite state database ("state_5.sqlite") may be, most likely first.
//
//   for (const auto& path : codex_state_db::codex_state_db_paths(codex_dir, config_text)) ...
//
// Codex keeps the database in its own directory unless config.toml's "sqlite_home" (or, without
// that key, the environment variable "CODEX_SQLITE_HOME") names another folder; both places are
// listed, since the database may predate the setting. Nothing is opened or checked here.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vevodaz::codex_state_db {

// The file name Codex gives its state database.
inline constexpr std::string_view kStateDbFileName = "state_5.sqlite";

// Candidate paths without duplicates: <codex_dir>/state_5.sqlite; then, when `config_text` parses
// as TOML and its top-level "sqlite_home" is a string not blank after trimming, that folder's
// state_5.sqlite (and nothing more); otherwise, when CODEX_SQLITE_HOME is set to valid text not
// blank after trimming, that folder's. Folders go through resolve_user_path.
std::vector<std::filesystem::path> codex_state_db_paths(const std::filesystem::path& codex_dir,
                                                        std::string_view config_text);
// "~" alone is the home directory; "~/rest" and "~\rest" are the home joined with rest; any other
// text is the path it spells (a relative path stays relative).
std::filesystem::path resolve_user_path(std::string_view text);
// Appends `path` unless an equal path (std::filesystem::path equality) is listed already.
void push_unique_path(std::vector<std::filesystem::path>& list, std::filesystem::path path);

}  // namespace vevodaz::codex_state_db
