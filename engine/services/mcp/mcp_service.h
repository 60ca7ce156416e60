// McpService: brings one tool's MCP configuration in line with the MCP servers stored in the
// database, after the provider service has switched or saved that tool's provider.
//
//   services::mcp::install();                                   // once, when the tool layer opens
//   VZ_TRY_VOID(tools::of(state).mcp->sync_enabled_for_app(state, AppType::Codex));
//
// Every stored server, in name order, is written into the tool when it is enabled for it; a
// disabled one is taken out of Claude Code, Codex, Gemini CLI, Grok Build, OpenCode and Hermes (the
// other tools keep what they have). Claude Desktop and OpenClaw get nothing. Each tool's writer
// does its own file work and locking; this is the dispatcher and its error policy: one server's
// failure never stops the others, and the failures come back as one error that groups the server
// ids by error text, "部分 MCP 服务器同步到 {tool} 失败: {ids}: {error}; ...". Rows that do not
// decode are skipped. Nothing is cached; every call re-reads the rows and the files. Runs on the
// caller's thread (it blocks on file I/O and on Claude Code's lock directory).
#pragma once

#include <string_view>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/database/dao/mcp_server.h"
#include "engine/database/rows.h"
#include "engine/tools/modules.h"

namespace vevodaz::services::mcp {

class McpService final : public tools::McpService {
 public:
  // Reads all rows (a read error is returned and nothing is written), then projects the good ones.
  [[nodiscard]] Result<void> sync_enabled_for_app(const AppState& state, AppType app) const override;

  // Projects `rows` (in their order) into `app`; one summed-up error for every failure.
  [[nodiscard]] static Result<void> project_servers_to_app(const database::InsertionOrderedMap<database::McpServer>& rows,
                                                           AppType app);
  // Writes one server into one tool; for Claude Code, a success is mirrored into every stored
  // Claude account.
  [[nodiscard]] static Result<void> sync_server_to_app(const database::McpServer& server, AppType app);
  // Takes one server out of one tool (for the tools that keep entries, the writer's removal form).
  [[nodiscard]] static Result<void> remove_server_from_app(std::string_view id, AppType app);
};

// Puts the service into the standard module table (tools::register_mcp_service). Idempotent.
void install();

}  // namespace vevodaz::services::mcp
