// OpenCode's MCP entries: an engine server written into the root "mcp" object of OpenCode's own
// configuration file, in OpenCode's form.
//
//   VZ_TRY_VOID(mcp::opencode::sync_single_server_to_opencode("files", spec));
//   VZ_TRY(bool present, mcp::opencode::should_sync_opencode_mcp());
//
// A local server becomes {"type": "local", "command": [command, args...], "environment": env,
// "enabled": true}, a remote one {"type": "remote", "url": url, "headers": headers, "enabled":
// true} ("environment" and "headers" only when not empty). The entry replaces whatever the file
// held under that name; nothing else of the server definition ("cwd", its own "type", other keys) reaches
// OpenCode. Loading, locking and saving the file (comments and layout kept) belong to
// opencode_config; removal is opencode_config::remove_mcp_server.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::mcp::opencode {

// Whether OpenCode's directory exists. Error: AppError::io naming the directory when that cannot
// be determined.
[[nodiscard]] Result<bool> should_sync_opencode_mcp();

// The OpenCode entry for `spec`. Errors (MCP validation): "MCP spec must be a JSON object";
// "Unknown MCP type: {}" for a transport other than stdio, http and sse. A local spec without a
// text "command" gives "command": [""].
[[nodiscard]] Result<boost::json::object> opencode_entry(const boost::json::value& spec);

// Writes server `id` when OpenCode is present; success without a change when it is not. Errors:
// those of should_sync_opencode_mcp and opencode_entry (nothing written), and of
// opencode_config::set_mcp_server (the file keeps its content).
[[nodiscard]] Result<void> sync_single_server_to_opencode(std::string_view id, const boost::json::value& spec);

}  // namespace vevodaz::mcp::opencode
