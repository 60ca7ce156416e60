// services::claude_account::layout: where stored Claude Code accounts live and which names are
// theirs. Every account has a directory of its own under the engine directory:
//
//   <engine dir>/claude-accounts/<local id>/config      the directory Claude Code is pointed at
//
//   auto dir = layout::config_dir(config::get_app_config_dir(), id);
//   if (layout::is_account_config_dir(engine_dir, value)) { /* a CLAUDE_CONFIG_DIR we set */ }
//
// Everything here is pure: paths are compared component by component as texts, nothing on disk is
// looked at, nothing is created.
#pragma once

#include <filesystem>
#include <string_view>

namespace vevodaz::services::claude_account::layout {

// "claude-accounts": the accounts root below the engine directory.
inline constexpr std::string_view kAccountsDir = "claude-accounts";
// "config": the account's configuration directory inside its own directory.
inline constexpr std::string_view kConfigDir = "config";

// <engine_dir>/claude-accounts/<local_id>/config. The id is not checked.
std::filesystem::path config_dir(const std::filesystem::path& engine_dir, std::string_view local_id);

// A local id is exactly 32 lower-case hexadecimal digits (0-9, a-f); nothing else is one.
bool valid_local_id(std::string_view text);

// Whether `dir_text`, trimmed of surrounding white space, names an account configuration directory
// of the engine: exactly <engine_dir>/claude-accounts/<valid local id>/config. A trailing
// separator, repeated separators and "." steps do not count as components; ".." does, so a path
// that climbs out and back in is not one. Deeper paths, the account directory itself and relative
// texts are not.
bool is_account_config_dir(const std::filesystem::path& engine_dir, std::string_view dir_text);

}  // namespace vevodaz::services::claude_account::layout
