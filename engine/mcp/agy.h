// Antigravity's MCP file ("mcp_config.json" in its customizations directory): an engine server
// written in Antigravity's form, and turned off again by setting its "disabled" to true, so the
// entry and the user's keys survive.
//
//   VZ_TRY_VOID(mcp::agy::sync("files", spec));           // written, "disabled": false
//   VZ_TRY_VOID(mcp::agy::sync("files", std::nullopt));   // kept, "disabled": true
//
// Antigravity takes stdio and streamable-HTTP servers; an SSE server is refused. An entry never
// has "type", "enabled" or "serverUrl": the transport shows in "command" or "url". The engine owns
// "command", "args", "env", "url" and "headers"; the definition's other members replace user keys of the
// same name; the user's other keys stay. The file is edited in place (only changed members
// change); a new file is two-space pretty JSON without a final line feed; every write leaves it
// 0600 and happens also when nothing changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::mcp::agy {

// Serialises every Antigravity MCP sync.
inline constinit sync_utils::FileOperationLock WRITE_LOCK;

// With a spec: writes server `id` enabled; without: marks it disabled (an absent id changes
// nothing but the file is still written). Errors: those of `sync_file`.
[[nodiscard]] Result<void> sync(std::string_view id, const std::optional<boost::json::value>& spec);

// The edit on `path`, without the lock. Errors: AppError::io (unreadable file); AppError::config
// "Invalid Antigravity MCP JSON", "Invalid Antigravity mcpServers object", "Invalid Antigravity MCP
// entry", "Antigravity supports stdio and streamable HTTP, not SSE"; the MCP validation error; the
// staged write's errors. The file is unchanged on every error.
[[nodiscard]] Result<void> sync_file(const std::filesystem::path& path, std::string_view id,
                                     const std::optional<boost::json::value>& spec);

// The root object ({"mcpServers": {}} for a missing or blank file), or the read errors above.
[[nodiscard]] Result<boost::json::object> read(const std::filesystem::path& path);

// "serverUrl" becomes "url" (an existing "url" wins), "streamable-http" reads "http", a missing
// "type" is filled from "url" or "command". Non-objects pass unchanged.
boost::json::value unified_spec(const boost::json::value& value);

}  // namespace vevodaz::mcp::agy
