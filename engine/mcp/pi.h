// Pi's MCP file ("mcp.json" in Pi's agent directory): an engine server written in Pi's form, and
// turned off again by setting its "enabled" to false, so the entry and the user's keys survive.
//
//   VZ_TRY_VOID(mcp::pi::sync("files", spec));           // written, "enabled": true
//   VZ_TRY_VOID(mcp::pi::sync("files", std::nullopt));   // kept, "enabled": false
//
// The engine owns the transport keys of an entry ("type", "command", "args", "env", "cwd", "url",
// "headers"): each write drops the earlier ones and puts the definition's in their place. Every other key
// of an existing entry is the user's; a new entry also takes the definition's Pi fields ("timeout",
// "description", "exposure", "toolExposure", "oauth", "auth"). Pi is stricter than the engine:
// names are ASCII letters, digits, "_" and "-"; "a-b" and "a_b" are the same server; no SSE.
//
// The file is edited in place (only changed members change; comments are not Pi's syntax); a new
// file is two-space pretty JSON without a final line feed; every write leaves it 0600. Nothing is
// read or written unless Pi's agent directory exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::mcp::pi {

// Serialises every Pi MCP sync of this process.
inline constinit sync_utils::FileOperationLock WRITE_LOCK;

// With a spec: writes server `id` enabled. Without: sets its "enabled" to false when it is an
// object entry, else writes nothing. When Pi is not installed nothing is written, but a spec Pi
// could never take is still refused. Errors: the agent-directory lookup, those of `sync_file`.
[[nodiscard]] Result<void> sync(std::string_view id, const std::optional<boost::json::value>& spec);

// The edit of `sync` on `path`, without the lock or the installed test. Errors: AppError::io
// (unreadable file), AppError::config "Invalid Pi MCP JSON", "Invalid Pi mcpServers object",
// "Invalid Pi MCP entry"; the MCP validation errors of `validate_entry` and the duplicate-name
// message; the staged write's errors. The file is unchanged on every error.
[[nodiscard]] Result<void> sync_file(const std::filesystem::path& path, std::string_view id, bool disable,
                                     const std::optional<boost::json::value>& spec);

// The root object of `path` ({"mcpServers": {}} for a missing file), or the errors above.
[[nodiscard]] Result<boost::json::object> read(const std::filesystem::path& path);

// "mcp.json" in Pi's agent directory when that is a directory; none when it is not.
[[nodiscard]] Result<std::optional<std::filesystem::path>> installed_config_path();

// The server name and spec as Pi needs them (MCP validation errors).
[[nodiscard]] Result<void> validate_entry(std::string_view id, const boost::json::value& spec);

// The validated server definition cut down to its transport keys, in its own order.
[[nodiscard]] Result<boost::json::object> native_transport(const boost::json::value& spec);

// The Pi fields `spec` has, in Pi-field order; empty when `spec` is not an object.
boost::json::object pi_fields(const boost::json::value& spec);

// A copy with the transport made explicit: "streamable-http" reads "http"; without a "type", one
// is appended ("http" when "url" is present, else "stdio" when "command" is). Non-objects pass.
boost::json::value unified_spec(const boost::json::value& value);

// The transport keys, in the order an edit removes them.
inline constexpr std::string_view kTransportKeys[] = {"command", "args", "env", "cwd", "url", "headers", "type"};

}  // namespace vevodaz::mcp::pi
