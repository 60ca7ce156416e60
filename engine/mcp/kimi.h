// Kimi Code's MCP file: "mcp.json" in Kimi Code's data directory, written through JsonMcpFile.
// Kimi Code names the transport "transport": the engine writes no "type", and "transport": "sse"
// for an SSE server.
//
//   VZ_TRY_VOID(mcp::JsonMcpFile::sync(mcp::kimi::FILE, "files", spec));
#pragma once

#include "engine/mcp/json_mcp_file.h"

namespace vevodaz::mcp::kimi {

inline constinit sync_utils::FileOperationLock WRITE_LOCK;

std::filesystem::path mcp_path();

inline const JsonMcpFile FILE{WRITE_LOCK, "Kimi Code", "Kimi Code", &mcp_path, AppType::Kimi, true};

}  // namespace vevodaz::mcp::kimi
