// services::claude_account::layout: where stored Claude Code accounts live and which names are
// theirs. Every account has a directory of its own under the engine directory:
//
//   <engine dir>/claude-accounts/<local id>/config      the directory Claude Code is pointed at
//
//   auto dir = layout::config_dir(config::get_app_config_dir(), id);
//   if (layout::is_account_config_dir(engine_dir, value)) { /* a CLAUDE_CONFIG_DIR we set */ }
//
// The first three are pure: paths are compared component by component as texts, nothing on disk
// is looked at. `same_path` and `assert_config_dir` resolve links where the paths exist. Nothing
// here creates anything.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/error.h"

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

// The Keychain account name Claude Code files every login under: "USER" when it is set, valid
// UTF-8, not empty and made only of ASCII letters, digits, ".", "_" and "-"; when "USER" is unset,
// empty or not UTF-8, the home directory's last component under the same rule; "claude-code-user" otherwise.
// A "USER" that fails the rule does not fall back to the home directory's name.
std::string keychain_account();

// The Keychain service of the login of a configuration directory other than the default one:
// "Claude Code-credentials-" and the first 8 lower-case hexadecimal digits of the SHA-256 of the
// path text exactly as given (not canonicalised: "/a/config" and "/a/config/" differ).
std::string keychain_service(const std::filesystem::path& config_dir);

// Whether two paths name the same directory: both canonicalised where they exist (as given where
// they do not), then compared as Unicode lower-cased texts.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Proves `dir` may serve as an account configuration directory; the first failing check wins:
//   blank or relative              "账号目录必须是绝对路径: {dir}"
//   a ".." component               "账号目录不能包含 `..`: {dir}"
//   not below <engine_dir>/claude-accounts (component by component)
//                                  "账号目录不在 Vevodaz 的账号根下: {dir}"
//   `same_path` as <home>/.claude or Claude Code's configured directory
//                                  "不能把默认的 Claude 配置目录当作账号目录"
// Errors carry the message alone (AppError::message).
[[nodiscard]] Result<void> assert_config_dir(const std::filesystem::path& engine_dir, const std::filesystem::path& dir);

}  // namespace vevodaz::services::claude_account::layout
