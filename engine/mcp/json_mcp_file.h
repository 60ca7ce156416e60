// The MCP file "mcp.json" ({"mcpServers": {name: entry}}) of the tools that share that plain
// layout (Kimi Code, MiniMax Code): one writer, a static descriptor per tool.
//
//   VZ_TRY_VOID(mcp::JsonMcpFile::sync(mcp::kimi::FILE, "files", spec));          // write
//   VZ_TRY_VOID(mcp::JsonMcpFile::sync(mcp::kimi::FILE, "files", std::nullopt));  // remove
//
// An entry the engine writes holds the server definition's members (for a tool that names its transport with
// "transport", the normalized spec without "type", plus "transport": "sse" for SSE) on top of the
// keys of an existing entry that the engine does not own ("cwd", "timeout", the user's own), and
// "enabled": true. The file is edited in place (only changed members change); a new file is
// two-space pretty JSON without a final line feed; every write leaves it 0600 and happens also
// when nothing changed. There is no installed test: the file and its folders are created.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::mcp {

struct JsonMcpFile {
  // Serialises every sync of this tool's file.
  sync_utils::FileOperationLock& lock;
  // The tool's name in messages ("Invalid {label} MCP JSON").
  std::string_view label;
  std::string_view display_name;
  std::filesystem::path (*path)();
  AppType app;
  // The tool names the transport "transport" rather than "type".
  bool transport_key;

  // With a spec: writes server `id`; without: removes it. Errors: AppError::io (unreadable file),
  // AppError::config "Invalid {label} MCP JSON" / "Invalid {label} mcpServers object" / "Invalid
  // {label} MCP entry", the MCP validation error of the normalized spec, the staged write's
  // errors. The file is unchanged on every error.
  [[nodiscard]] static Result<void> sync(const JsonMcpFile& file, std::string_view id,
                                         const std::optional<boost::json::value>& spec);
  // The edit of `sync` on `path`, without the lock.
  [[nodiscard]] static Result<void> sync_file(const JsonMcpFile& file, const std::filesystem::path& path,
                                              std::string_view id, const std::optional<boost::json::value>& spec);
  // The root object ({"mcpServers": {}} for a missing file), or the read errors above.
  [[nodiscard]] static Result<boost::json::object> read(const JsonMcpFile& file, const std::filesystem::path& path);
  // A copy with the transport explicit: "transport" moved to "type" (transport-key tools only),
  // "streamable-http" read as "http", a missing "type" filled from "url" or "command".
  static boost::json::value unified_spec(const JsonMcpFile& file, const boost::json::value& value);
};

}  // namespace vevodaz::mcp
