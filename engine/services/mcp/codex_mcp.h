// Codex's and Grok Build's MCP tables: the stored servers written into "mcp_servers" of the tool's
// "config.toml" through the lossless TOML document, so comments, key order and every other table
// stay as written.
//
//   VZ_TRY_VOID(mcp::codex::sync_single_server_to_codex("files", spec));
//   VZ_TRY_VOID(mcp::grokbuild::remove_server_from_grokbuild("files"));
//
// A server is one standard table "[mcp_servers.<id>]" (an inline "mcp_servers" is edited in
// place); a server written again keeps its place, a new one goes at the end. Nothing happens while
// the tool's directory does not exist. A "config.toml" that cannot be read for any reason but "not
// found" is an I/O error and is never replaced; a new one is created 0600 (its tables carry tokens
// in "env" and "http_headers"), an existing one keeps its mode. No lock: the last writer wins.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/tomldoc/item.h"

namespace vevodaz::mcp::codex {

// True when the Codex configuration directory exists.
bool should_sync_codex_mcp();

// The server's table as Codex reads it: the transport's own keys first ("command", "args", "cwd",
// sub-table "env" for stdio; "url", sub-table "http_headers" for http and sse), then the definition's
// other keys in its order, converted by kind. What TOML cannot hold (null, mixed or nested arrays,
// objects with non-string values) is left out with a log line. Never fails.
formats::tomldoc::Item json_server_to_toml_table(const boost::json::value& spec);

// Writes the server's table (without "timeout" and "autoApprove") and clears the old location
// "mcp.servers". Errors: AppError::io naming the file; the MCP validation error
// "解析 config.toml 失败: {}" for a file that does not parse; the errors of the staged write.
[[nodiscard]] Result<void> sync_single_server_to_codex(std::string_view id, const boost::json::value& spec);

// Takes the server out of "mcp_servers" and "mcp.servers". A file that does not parse is left
// alone (logged), and so is a missing one. Errors: AppError::io; the staged write's.
[[nodiscard]] Result<void> remove_server_from_codex(std::string_view id);

}  // namespace vevodaz::mcp::codex

namespace vevodaz::mcp::grokbuild {

// True when the Grok Build directory exists.
bool should_sync_grokbuild_mcp();

// As the Codex twins, with Grok Build's table: no "type", HTTP headers under "headers", and
// "timeout" and "autoApprove" kept. A blank file counts as empty. The parse error reads
// "解析 Grok Build config.toml 失败: {}". There is no old location to clear.
[[nodiscard]] Result<void> sync_single_server_to_grokbuild(std::string_view id, const boost::json::value& spec);
[[nodiscard]] Result<void> remove_server_from_grokbuild(std::string_view id);

}  // namespace vevodaz::mcp::grokbuild
