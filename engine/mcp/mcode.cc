/*
 * Places the MCP file directly under MiniMax Code's data directory.
 */
#include "engine/mcp/mcode.h"

#include "engine/tools/mcode_config.h"

namespace vevodaz::mcp::mcode {

std::filesystem::path mcp_path() { return mcode_config::data_dir() / "mcp.json"; }

}  // namespace vevodaz::mcp::mcode
