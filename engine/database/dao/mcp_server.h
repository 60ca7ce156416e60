// McpServer: one row of the `mcp_servers` table as the database layer returns it, with one
// enabled flag per tool that can receive MCP servers (claude-desktop and openclaw have none).
//
//   VZ_TRY(auto rows, db.get_mcp_server_rows());          // Rows<McpServer>, ordered by name, id
//   for (const auto& [id, server] : rows.rows) if (server.apps.is_enabled_for(AppType::Codex)) ...
//   VZ_TRY(auto ids, db.mcp_server_ids_enabled_for(AppType::Codex));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database {

struct McpApps {
  bool claude = false;
  bool codex = false;
  bool gemini = false;
  bool grokbuild = false;
  bool opencode = false;
  bool hermes = false;
  bool mcode = false;
  bool pi = false;
  bool agy = false;
  bool kimi = false;
  bool omp = false;
  bool dsh = false;
  bool copilot = false;
  bool workbuddy = false;
  friend bool operator==(const McpApps&, const McpApps&) = default;

  // The flag of `app`; false for the tools without a column (claude-desktop, openclaw).
  bool is_enabled_for(AppType app) const;
};

struct McpServer {
  std::string id;
  std::string name;
  boost::json::value server;  // the server configuration, any JSON value
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::optional<std::string> docs;
  std::vector<std::string> tags;
  McpApps apps;
  friend bool operator==(const McpServer&, const McpServer&) = default;
};

// The `mcp_servers` column holding the enabled flag of `app`; none for claude-desktop and
// openclaw. The names come from this fixed table only.
std::optional<std::string_view> mcp_enabled_column(AppType app);

// Decodes one row of the MCP row query (id, name, server_config, description, homepage, docs,
// tags, then the fourteen enabled columns from enabled_claude to enabled_workbuddy). JSON that
// does not parse, or `tags` that is not an array of strings, is a conversion failure whose text
// names "MCP 服务器 <id>" and the column; a NULL id, name or flag is another error.
SqlResult<McpServer> row_to_mcp_server(const Statement& row);

}  // namespace vevodaz::database
