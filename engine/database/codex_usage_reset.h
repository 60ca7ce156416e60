// Removal of the usage that the session import took from Codex's own rollout log files, so the
// import reads those files again from their beginning.
//
//   VZ_TRY_VOID(session_usage_codex::reset_codex_usage_on_conn(*guard, codex_dir));
#pragma once

#include <filesystem>
#include <string_view>

#include "engine/core/error.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database::session_usage_codex {

// On a locked connection, without a transaction of its own: deletes the request logs whose
// data_source is 'codex_session', the daily roll-ups of provider '_codex_session', and the
// session-sync cursors of Codex rollout files ("rollout-*.jsonl", optionally ".zst", under
// `codex_config_dir`/sessions or archived_sessions, or with such a path component). Each part runs
// only when its table and column exist; the first failure ends the call.
[[nodiscard]] Result<void> reset_codex_usage_on_conn(Connection& conn, const std::filesystem::path& codex_config_dir);

// True when `file_path` (either separator) names a Codex rollout file of `codex_config_dir`.
bool is_codex_rollout_cursor(std::string_view file_path, const std::filesystem::path& codex_config_dir);

}  // namespace vevodaz::database::session_usage_codex
