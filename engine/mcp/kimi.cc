/*
 * Places the MCP file directly under Kimi Code's data directory.
 */
#include "engine/mcp/kimi.h"

#include "engine/tools/kimi_config.h"

namespace vevodaz::mcp::kimi {

std::filesystem::path mcp_path() { return kimi_config::data_dir() / "mcp.json"; }

}  // namespace vevodaz::mcp::kimi
