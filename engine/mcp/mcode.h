// MiniMax Code's MCP file: "mcp.json" in MiniMax Code's data directory, written through
// JsonMcpFile with the server definition's members as stored ("type" included).
//
//   VZ_TRY_VOID(mcp::JsonMcpFile::sync(mcp::mcode::FILE, "files", spec));
#pragma once

#include "engine/mcp/json_mcp_file.h"

namespace vevodaz::mcp::mcode {

inline constinit sync_utils::FileOperationLock WRITE_LOCK;

std::filesystem::path mcp_path();

inline const JsonMcpFile FILE{WRITE_LOCK, "MCode", "MiniMax Code", &mcp_path, AppType::Mcode, false};

}  // namespace vevodaz::mcp::mcode
