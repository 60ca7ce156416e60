// Claude Code's and Gemini CLI's MCP files: the stored servers written into the "mcpServers"
// object of Claude Code's state file (".claude.json") and of Gemini CLI's "settings.json".
//
//   VZ_TRY_VOID(mcp::claude::sync_single_server_to_claude("files", spec));
//   VZ_TRY_VOID(mcp::gemini::remove_server_from_gemini("files"));
//
// The root of either file must be an object; ".claude.json" is strict JSON, "settings.json" may
// hold `//` and `/* */` comments (Gemini CLI strips them), which stay. A Claude Code write rebuilds
// every entry of "mcpServers" into the tool's form (the catalogue keys "enabled", "source", "id",
// "name", "description", "tags", "homepage", "docs" dropped, a "server" object unwrapped); a Gemini
// write converts only the entry written and leaves the others as they are. The file is edited in
// place: entries keep their order, a new one is appended, one taken out leaves no trace, and every
// other byte of the file stays, so a sync and an un-sync of one server give back the file as it was. A new file is two-space pretty JSON without a final line feed, created 0600; an existing
// file keeps its mode. Nothing happens while the tool's directory (and, for Claude Code, the file)
// does not exist. A file that cannot be read for any reason but "not found" is an I/O error and is
// never replaced.
//
// `.claude.json` is all of Claude Code's state, so every read-modify-write of it holds Claude
// Code's own lock directory "<file>.lock". Gemini CLI has no such lock; no process-wide lock is
// taken here either: the last writer wins.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::mcp::claude {

// True when the Claude configuration directory exists, or else the MCP file does (or cannot be
// looked at, so that the read reports why).
bool should_sync_claude_mcp();

// Writes `spec` under `id`, replacing an earlier entry in its place. Errors: AppError::io or
// AppError::json naming the file; the MCP validation error naming an entry that is not an object
// or whose "server" is not one; "配置错误: ~/.claude.json 根必须是对象"; Claude Code's lock
// ("claude.snapshot.lock_busy") held past 8 s; the errors of the staged write.
[[nodiscard]] Result<void> sync_single_server_to_claude(std::string_view id, const boost::json::value& spec);

// Takes `id` out; an absent id still rewrites (normalises) the file. Errors as above.
[[nodiscard]] Result<void> remove_server_from_claude(std::string_view id);

}  // namespace vevodaz::mcp::claude

namespace vevodaz::mcp::gemini {

// True when the Gemini directory exists.
bool should_sync_gemini_mcp();

// As the Claude twins, with the entry written in Gemini's form: an http server's "url" is written
// as "httpUrl", "type" is dropped and the four timeout keys become one "timeout" in milliseconds
// (the larger of start-up, default 10000, and tool, default 60000); a spec with none of the four
// keys keeps a "timeout" it has. Every other entry keeps its keys and values. The root error is
// "配置错误: ~/.gemini/settings.json 根必须是对象".
[[nodiscard]] Result<void> sync_single_server_to_gemini(std::string_view id, const boost::json::value& spec);
[[nodiscard]] Result<void> remove_server_from_gemini(std::string_view id);

}  // namespace vevodaz::mcp::gemini
