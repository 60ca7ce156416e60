// services::claude_account::shared: the part of Claude Code's configuration that every stored
// account shares with the default one. Each account has a configuration directory of its own (so
// a Claude Code started for it keeps its login); skills, commands, projects, instructions,
// settings, MCP servers and the theme are mirrored into it from the default configuration:
//
//   <account config>/skills -> <default config>/skills         one link per shared directory
//   <account config>/CLAUDE.md    "@<default config>/CLAUDE.md"  created once, never rewritten
//   <account config>/settings.json   default settings merged key by key (provider keys left out)
//   <account config>/.claude.json    default "mcpServers" merged in; "theme" and
//                                    "hasCompletedOnboarding" when the account has none
//   <account dir>/.mirror-state.json what was mirrored last (tells the account's own changes apart)
//
//   claude_account::sync_shared(layout::config_dir(engine_dir, id));   // logs, never fails
//   VZ_TRY_VOID(shared::sync_account(defaults, config_dir, account_dir));  // the work, with errors
//
// Nothing is ever deleted from the default configuration; missing shared directories are created
// there. No lock is taken: every file is replaced whole (or, CLAUDE.md, created in one write), so
// two mirrors of one account running at once each leave whole files. Blocking file work: run it on
// a blocking thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::services::claude_account {

// Mirrors the shared layer into the account configuration directory `config_dir` (its parent is
// the account directory, which holds the mirror state), from the default locations of the running
// engine (`config::get_claude_config_dir`, `config::get_claude_mcp_path`). A failure is logged as
// "[ClaudeAccount] 同步共享层失败: {}" and otherwise ignored; a path without parent does nothing.
void sync_shared(const std::filesystem::path& config_dir);

namespace shared {

// The two default Claude Code locations the layer mirrors from.
struct Defaults {
  std::filesystem::path config_dir;  // the default configuration directory (~/.claude)
  std::filesystem::path mcp_path;    // the default global config file (~/.claude.json)
};

// The directories linked into every account, in the order they are linked.
inline constexpr std::array<std::string_view, 11> kSharedDirs = {
    "skills", "commands", "agents", "output-styles", "plugins", "rules",
    "workflows", "projects", "file-history", "todos", "plans"};

// ".mirror-state.json": kept in the account directory, beside "config".
inline constexpr std::string_view kMirrorStateFile = ".mirror-state.json";

// What the last mirror put into an account. The file is {"settings": value-or-null, "mcp": [...]};
// one that is missing, unreadable, not JSON, of the wrong shape or with a key twice reads as the
// empty state (no settings, no names), silently.
struct MirrorState {
  std::optional<boost::json::value> settings;  // the shared settings as last mirrored
  std::vector<std::string> mcp;                // MCP server names last mirrored, ascending, unique
};

// The mirror, steps in order: shared directory links (a failed entry is logged and skipped),
// CLAUDE.md, settings.json, .claude.json, then the mirror state (written on every run that gets
// there). A `config_dir` that is not an existing directory is success without any effect.
// Errors: writing CLAUDE.md, settings.json, .claude.json or the state; the steps after a failed
// write do not run and the state keeps what it had. An account CLAUDE.md that exists is never
// changed, even when it cannot be read (logged). A settings or global config file that is there
// but not readable JSON is left as it is (its step is skipped).
[[nodiscard]] Result<void> sync_account(const Defaults& defaults, const std::filesystem::path& config_dir,
                                        const std::filesystem::path& account_dir);

// Tolerant reading: the file's bytes as UTF-8, leading byte-order marks skipped, parsed as one JSON
// value; empty or white-space-only text is an empty object. Nothing when the file cannot be read,
// is not UTF-8 or does not parse.
std::optional<boost::json::value> read_json(const std::filesystem::path& path);

// Pretty JSON (two-space indentation) and one final newline, staged 0600 beside `path` without
// flushing, then committed. Errors: JsonSerialize for a value that cannot be written; the staged
// write's or commit's error.
[[nodiscard]] Result<void> write_json(const std::filesystem::path& path, const boost::json::value& value);

}  // namespace shared
}  // namespace vevodaz::services::claude_account
