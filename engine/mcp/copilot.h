// GitHub Copilot CLI's MCP file ("mcp-config.json" in Copilot's directory): an engine server
// written in Copilot's form or taken out, and the engine's own "copilot-mcp-options.json" (engine
// directory) where a removed server's Copilot-only "tools" and "timeout" wait until it is written
// again.
//
//   VZ_TRY_VOID(mcp::copilot::sync("files", spec));           // write (parked settings come back)
//   VZ_TRY_VOID(mcp::copilot::sync("files", std::nullopt));   // remove ("tools", "timeout" parked)
//
// The engine owns "type", "command", "args", "env", "cwd", "url" and "headers" of an entry; a
// local server is written "type": "local" with "args" (empty when none); "tools" is ["*"] when
// the entry has none; every other key is the user's. Copilot's file is read as Copilot reads it
// (strict JSON, else JSON5) and edited in place, its comments and layout kept; a new file is
// two-space pretty JSON without a final line feed; every write leaves it 0600 and happens also
// when nothing changed. The options file is written first; if anything after fails, or faults,
// it is put back to its earlier bytes (or removed), so the two files never disagree.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::mcp::copilot {

// Serialises every Copilot MCP sync, across both files and the restore.
inline constinit sync_utils::FileOperationLock WRITE_LOCK;

// With a spec: writes server `id`; without: removes it. Errors: AppError::io for an unreadable
// options file before anything is written; those of `sync_file`, after the options file was put
// back. A fault of the edit puts the options file back too, then continues to the caller.
[[nodiscard]] Result<void> sync(std::string_view id, const std::optional<boost::json::value>& spec);

// The edit of both files, without lock or restore. Errors: those of `read` and `read_options`;
// the MCP validation error; "配置错误: Invalid GitHub Copilot CLI MCP entry"; the writes' errors.
[[nodiscard]] Result<void> sync_file(const std::filesystem::path& mcp_path, const std::filesystem::path& options_path,
                                     std::string_view id, const std::optional<boost::json::value>& spec);

// Copilot's document ({"mcpServers": {}} when missing, {} when blank). Errors: those of
// copilot_config::read_json_document; "Invalid GitHub Copilot CLI mcpServers object".
[[nodiscard]] Result<boost::json::object> read(const std::filesystem::path& path);

// The options document ({} when missing). Errors: AppError::io; "Invalid GitHub Copilot CLI MCP
// options file {path}" for text that is not a strict JSON object (an empty file included).
[[nodiscard]] Result<boost::json::object> read_options(const std::filesystem::path& path);

// Writes the options document pretty-printed; an existing file keeps its permissions.
[[nodiscard]] Result<void> write_options(const std::filesystem::path& path, const boost::json::object& options);

// Drops "tools" and "timeout"; "local" reads "stdio", "streamableHttp"/"streamable-http" read
// "http"; a missing or non-text "type" is filled ("http" with "url", else "stdio" with "command").
boost::json::value unified_spec(const boost::json::value& value);

// Fault seam for tests: when set, called with Copilot's file path after the options file was
// written and before Copilot's file is. Empty by default; set it only in tests.
void set_before_mcp_write_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace vevodaz::mcp::copilot
