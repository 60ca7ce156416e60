/*
 * Builds the list of candidate database files from three sources: the Codex directory, then
 * sqlite_home from the config text, or else the environment variable. Each goes through
 * push_unique_path, so a setting that repeats the default adds nothing.
 */
#include "engine/tools/codex_config/state_db.h"

#include <algorithm>
#include <cstdlib>

#include "engine/core/config.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"
#include "engine/tools/codex_config/toml_values.h"

namespace vevodaz::codex_state_db {

namespace fs = std::filesystem;

fs::path resolve_user_path(std::string_view text) {
  if (text == "~") return config::get_home_dir();
  if (text.starts_with("~/") || text.starts_with("~\\")) return config::get_home_dir() / fs::path(text.substr(2));
  return fs::path(text);
}

void push_unique_path(std::vector<fs::path>& list, fs::path path) {
  // Path equality compares spelling, not the file system, so "a/../b" and "b" both stay in the
  // list.
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

std::vector<fs::path> codex_state_db_paths(const fs::path& codex_dir, std::string_view config_text) {
  std::vector<fs::path> out;
  push_unique_path(out, codex_dir / kStateDbFileName);
  if (auto doc = codex_config::parse_config_toml(config_text)) {
    if (const auto* home = doc->get_as<std::string>("sqlite_home")) {
      const std::string_view trimmed = trim_unicode_whitespace(home->get());
      if (!trimmed.empty()) {
        push_unique_path(out, resolve_user_path(trimmed) / kStateDbFileName);
        // A usable sqlite_home ends the search here; a blank or non-string one falls through to
        // the environment variable.
        return out;
      }
    }
  }
  if (const char* env = std::getenv("CODEX_SQLITE_HOME"); env && formats::text::is_valid_utf8(env)) {
    const std::string_view trimmed = trim_unicode_whitespace(env);
    if (!trimmed.empty()) push_unique_path(out, resolve_user_path(trimmed) / kStateDbFileName);
  }
  return out;
}

}  // namespace vevodaz::codex_state_db
