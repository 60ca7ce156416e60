// WorkBuddy's MCP file ("mcp.json" in WorkBuddy's data directory): an engine server written in or
// taken out, the rest of the file left alone. Entries WorkBuddy manages through its connectors
// ("managedBy": "connector") are never changed or removed.
//
//   VZ_TRY_VOID(mcp::workbuddy::sync("files", spec));           // write
//   VZ_TRY_VOID(mcp::workbuddy::sync("files", std::nullopt));   // remove
//
// The engine owns "type", "command", "args", "env", "cwd", "url", "headers" and "disabled" of an
// entry: they are dropped before the normalized spec goes in; the user's other keys stay. The
// file is edited in place (only changed members change); a new file is two-space pretty JSON with
// a final line feed; every write leaves it 0600. After the write the file is read back; when that
// fails, the earlier bytes (or the absence of a file) are put back and the failure is reported.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::mcp::workbuddy {

// Serialises every WorkBuddy MCP sync, from path lookup to read-back and restore.
inline constinit sync_utils::FileOperationLock WRITE_LOCK;

// With a spec: writes server `id`; without: removes it (nothing is written when it is absent).
// Errors: those of `sync_file`; AppError::io for an unreadable file before the edit; the
// read-back failure after a restore, or "Config update failed ({}); restoring {} also failed: {}".
[[nodiscard]] Result<void> sync(std::string_view id, const std::optional<boost::json::value>& spec);

// The edit on `path`, without lock or read-back. Errors: AppError::io (unreadable file, a folder
// that cannot be created); AppError::config "Invalid WorkBuddy MCP JSON", "Invalid WorkBuddy
// mcpServers object", "Invalid WorkBuddy MCP entry"; "无效输入: WorkBuddy MCP server '{}' is
// managed by a WorkBuddy connector"; the MCP validation error; the staged write's errors.
[[nodiscard]] Result<void> sync_file(const std::filesystem::path& path, std::string_view id,
                                     const std::optional<boost::json::value>& spec);

// The root object ({"mcpServers": {}} for a missing or blank file), or the read errors above.
[[nodiscard]] Result<boost::json::object> read(const std::filesystem::path& path);

// "remote", "streamableHttp" and "streamable-http" read "http"; a missing or non-text "type" is
// filled ("stdio" with "command", else "http" with "url"). Non-objects pass unchanged.
boost::json::value unified_spec(const boost::json::value& value);

// Fault seam for tests: when set, it stands in for the read-back after a write and its error is
// taken as the read-back's failure. Empty by default; set it only in tests.
void set_read_back_hook_for_tests(std::function<Result<void>(const std::filesystem::path&)> hook);

}  // namespace vevodaz::mcp::workbuddy
