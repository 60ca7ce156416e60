// MCP server rows.
#include <array>

#include <fmt/format.h>

#include "engine/database/dao/dao_util.h"
#include "engine/database/database.h"

namespace vevodaz::database {

using detail::to_app;

namespace {

constexpr std::string_view kMcpRowQuery =
    "SELECT id, name, server_config, description, homepage, docs, tags, enabled_claude, enabled_codex, "
    "enabled_gemini, enabled_grokbuild, enabled_opencode, enabled_hermes, enabled_mcode, enabled_pi, enabled_agy, "
    "enabled_kimi, enabled_omp, enabled_dsh, enabled_copilot, enabled_workbuddy FROM mcp_servers "
    "ORDER BY name ASC, id ASC";

// The enabled flag of each tool: its column and its member, in the row query's order.
struct AppColumn {
  AppType app;
  std::string_view column;
  bool McpApps::*member;
};
constexpr std::array<AppColumn, 14> kAppColumns{{
    {AppType::Claude, "enabled_claude", &McpApps::claude},
    {AppType::Codex, "enabled_codex", &McpApps::codex},
    {AppType::Gemini, "enabled_gemini", &McpApps::gemini},
    {AppType::GrokBuild, "enabled_grokbuild", &McpApps::grokbuild},
    {AppType::OpenCode, "enabled_opencode", &McpApps::opencode},
    {AppType::Hermes, "enabled_hermes", &McpApps::hermes},
    {AppType::Mcode, "enabled_mcode", &McpApps::mcode},
    {AppType::Pi, "enabled_pi", &McpApps::pi},
    {AppType::Agy, "enabled_agy", &McpApps::agy},
    {AppType::Kimi, "enabled_kimi", &McpApps::kimi},
    {AppType::Omp, "enabled_omp", &McpApps::omp},
    {AppType::Dsh, "enabled_dsh", &McpApps::dsh},
    {AppType::Copilot, "enabled_copilot", &McpApps::copilot},
    {AppType::WorkBuddy, "enabled_workbuddy", &McpApps::workbuddy},
}};
constexpr int kFirstFlagColumn = 7;

SqlStatus read_flags(const Statement& row, McpApps& apps, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    VZ_TRY(apps.*(kAppColumns[i].member), row.boolean(kFirstFlagColumn + static_cast<int>(i)));
  }
  return {};
}

}  // namespace

bool McpApps::is_enabled_for(AppType app) const {
  for (const auto& c : kAppColumns) {
    if (c.app == app) return this->*(c.member);
  }
  return false;
}

std::optional<std::string_view> mcp_enabled_column(AppType app) {
  for (const auto& c : kAppColumns) {
    if (c.app == app) return c.column;
  }
  return std::nullopt;
}

SqlResult<McpServer> row_to_mcp_server(const Statement& row) {
  McpServer s;
  VZ_TRY(s.id, row.text(0));
  VZ_TRY(s.name, row.text(1));
  VZ_TRY(s.description, row.optional_text(3));
  VZ_TRY(s.homepage, row.optional_text(4));
  VZ_TRY(s.docs, row.optional_text(5));
  VZ_TRY_VOID(read_flags(row, s.apps, 0, 6));
  const std::string label = "MCP 服务器 " + s.id;
  VZ_TRY(s.server, json_column<boost::json::value>(row, 2, label));
  VZ_TRY(s.tags, json_column<std::vector<std::string>>(row, 6, label));
  VZ_TRY_VOID(read_flags(row, s.apps, 6, kAppColumns.size()));
  return s;
}

Result<Rows<McpServer>> Database::get_mcp_server_rows() {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare(kMcpRowQuery)));
  Rows<McpServer> out;
  for (;;) {
    VZ_TRY(bool has_row, to_app(st.step()));
    if (!has_row) break;
    VZ_TRY(auto outcome, to_app(read_row<McpServer>(st, row_to_mcp_server)));
    std::string id = outcome.index() == 0 ? std::get<0>(outcome).id : std::string();
    out.add(std::move(id), std::move(outcome));
  }
  return out;
}

Result<std::vector<std::string>> Database::mcp_server_ids_enabled_for(AppType app) {
  auto column = mcp_enabled_column(app);
  if (!column) return std::vector<std::string>{};
  VZ_TRY(auto conn, lock_recovering(*this));
  // The column name comes from the fixed table above, never from input.
  VZ_TRY(auto st, to_app(conn->prepare(fmt::format("SELECT id FROM mcp_servers WHERE {} <> 0", *column))));
  std::vector<std::string> ids;
  for (;;) {
    VZ_TRY(bool has_row, to_app(st.step()));
    if (!has_row) break;
    VZ_TRY(std::string id, to_app(st.text(0)));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace vevodaz::database
