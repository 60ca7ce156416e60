/*
 * Turns stored MCP rows into changes in one tool's configuration and folds the failures into a
 * single error. Control runs from the database read through a per-row loop that picks write,
 * remove or skip, and then into one of two parallel switches that call the tool's own writer. The
 * Claude cases carry an extra step, which copies the change on to the stored accounts once the
 * main file has been updated. Errors travel as values, so the loop can note one and go on to the
 * next row.
 */
#include "engine/services/mcp/mcp_service.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/core/config.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/mcp/claude_mcp.h"
#include "engine/services/mcp/codex_mcp.h"
#include "engine/mcp/agy.h"
#include "engine/mcp/copilot.h"
#include "engine/mcp/hermes.h"
#include "engine/mcp/json_mcp_file.h"
#include "engine/mcp/kimi.h"
#include "engine/mcp/mcode.h"
#include "engine/mcp/omp.h"
#include "engine/mcp/opencode.h"
#include "engine/mcp/pi.h"
#include "engine/mcp/workbuddy.h"
#include "engine/tools/dsh_config/mcp_items.h"
#include "engine/tools/opencode_config/model_mcp.h"

namespace vevodaz::services::mcp {
namespace {

namespace m = vevodaz::mcp;

auto logger() { return log::get("mcp"); }

// The six tools whose projection takes a disabled server out.
bool removes_disabled(AppType app) {
  switch (app) {
    case AppType::Claude:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::Hermes:
      return true;
    // For these tools the projection loop skips a disabled row, so an entry written while the row
    // was enabled stays in the tool's file.
    default:
      return false;
  }
}

// Claude Code's change reaches every stored Claude account; the mirror logs its own failures.
void mirror_claude_accounts() { claude_account::sync_all_shared(config::get_app_config_dir()); }

}  // namespace

Result<void> McpService::sync_enabled_for_app(const AppState& state, AppType app) const {
  // Without a database there is nothing to project, which counts as success and leaves the tool's
  // file untouched.
  if (!state.db) return {};
  VZ_TRY(auto rows, state.db->get_mcp_server_rows());
  return project_servers_to_app(rows.rows, app);
}

Result<void> McpService::project_servers_to_app(const database::InsertionOrderedMap<database::McpServer>& rows,
                                                AppType app) {
  // Tested before the loop so that a large row set does not log one debug line per server; the
  // switches below repeat the two cases for callers that come in directly.
  if (app == AppType::ClaudeDesktop || app == AppType::OpenClaw) return {};
  // Error text -> server ids, in the order the texts first appeared.
  std::vector<std::pair<std::string, std::vector<std::string>>> failures;
  for (const auto& [id, server] : rows) {
    Result<void> outcome;
    if (server.apps.is_enabled_for(app)) {
      outcome = sync_server_to_app(server, app);
    } else if (removes_disabled(app)) {
      outcome = remove_server_from_app(server.id, app);
    } else {
      continue;
    }
    if (outcome) continue;
    // The text is also the grouping key, so an error that names its server forms a group of its
    // own.
    const std::string text = outcome.error().to_string();
    logger()->warn("同步 MCP 服务器 '{}' 到 {} 失败: {}", server.id, debug_name(app), text);
    // A linear search keeps the first-seen order, which a map sorted by text would lose.
    auto group = std::find_if(failures.begin(), failures.end(), [&](const auto& g) { return g.first == text; });
    if (group == failures.end()) {
      failures.emplace_back(text, std::vector<std::string>{server.id});
    } else {
      group->second.push_back(server.id);
    }
  }
  if (failures.empty()) return {};
  std::vector<std::string> parts;
  parts.reserve(failures.size());
  // If a and b fail with E1 and c with E2, the parts are "a, b: E1" and "c: E2", joined below as
  // "a, b: E1; c: E2".
  for (const auto& [text, ids] : failures) parts.push_back(fmt::format("{}: {}", fmt::join(ids, ", "), text));
  return std::unexpected(
      AppError::message(fmt::format("部分 MCP 服务器同步到 {} 失败: {}", as_str(app), fmt::join(parts, "; "))));
}

Result<void> McpService::sync_server_to_app(const database::McpServer& server, AppType app) {
  const std::string& id = server.id;
  const boost::json::value& spec = server.server;
  switch (app) {
    case AppType::Claude: {
      // A failed write returns here, before the mirror, so the accounts are not synced from a
      // change that did not happen.
      VZ_TRY_VOID(m::claude::sync_single_server_to_claude(id, spec));
      mirror_claude_accounts();
      return {};
    }
    case AppType::ClaudeDesktop:
      logger()->debug("Claude Desktop 3P profiles do not use Vevodaz MCP sync, skipping");
      return {};
    case AppType::OpenClaw:
      logger()->debug("OpenClaw MCP support is still in development, skipping sync");
      return {};
    case AppType::Codex:
      return m::codex::sync_single_server_to_codex(id, spec);
    case AppType::Gemini:
      return m::gemini::sync_single_server_to_gemini(id, spec);
    case AppType::GrokBuild:
      return m::grokbuild::sync_single_server_to_grokbuild(id, spec);
    case AppType::OpenCode:
      return m::opencode::sync_single_server_to_opencode(id, spec);
    case AppType::Hermes:
      return m::hermes::sync_single_server_to_hermes(id, spec);
    case AppType::Pi:
      return m::pi::sync(id, spec);
    case AppType::Mcode:
      return m::JsonMcpFile::sync(m::mcode::FILE, id, spec);
    case AppType::Kimi:
      return m::JsonMcpFile::sync(m::kimi::FILE, id, spec);
    case AppType::Dsh:
      return dsh_config::sync_mcp_and_commit(id, spec);
    case AppType::Agy:
      return m::agy::sync(id, spec);
    case AppType::Omp:
      return m::omp::sync_single_server_to_omp(id, spec);
    case AppType::Copilot:
      return m::copilot::sync(id, spec);
    case AppType::WorkBuddy:
      return m::workbuddy::sync(id, spec);
  }
  // The switch has no default, so a compiler that checks enum coverage can point at a new AppType;
  // a value matching no case ends here as a success without a write.
  return {};
}

Result<void> McpService::remove_server_from_app(std::string_view id, AppType app) {
  switch (app) {
    case AppType::Claude: {
      // A removal has to be mirrored as well, or the stored accounts would keep the server.
      VZ_TRY_VOID(m::claude::remove_server_from_claude(id));
      mirror_claude_accounts();
      return {};
    }
    case AppType::ClaudeDesktop:
      logger()->debug("Claude Desktop 3P profiles do not use Vevodaz MCP sync, skipping");
      return {};
    case AppType::OpenClaw:
      logger()->debug("OpenClaw MCP support is still in development, skipping remove");
      return {};
    case AppType::Codex:
      return m::codex::remove_server_from_codex(id);
    case AppType::Gemini:
      return m::gemini::remove_server_from_gemini(id);
    case AppType::GrokBuild:
      return m::grokbuild::remove_server_from_grokbuild(id);
    case AppType::OpenCode: {
      // The removal below goes straight to the OpenCode configuration, so the presence check has
      // to be made here; an error from the check itself is returned, not read as absence.
      VZ_TRY(bool present, m::opencode::should_sync_opencode_mcp());
      if (!present) return {};
      return opencode_config::remove_mcp_server(id);
    }
    case AppType::Hermes:
      return m::hermes::remove_server_from_hermes(id);
    case AppType::Pi:
      // Here and in the cases below that call the same function as the write path, an empty
      // optional in place of the spec asks for removal.
      return m::pi::sync(id, std::nullopt);
    case AppType::Mcode:
      return m::JsonMcpFile::sync(m::mcode::FILE, id, std::nullopt);
    case AppType::Kimi:
      return m::JsonMcpFile::sync(m::kimi::FILE, id, std::nullopt);
    case AppType::Dsh:
      return dsh_config::sync_mcp_and_commit(id, std::nullopt);
    case AppType::Agy:
      return m::agy::sync(id, std::nullopt);
    case AppType::Omp:
      return m::omp::remove_server_from_omp(id);
    case AppType::Copilot:
      return m::copilot::sync(id, std::nullopt);
    case AppType::WorkBuddy:
      return m::workbuddy::sync(id, std::nullopt);
  }
  return {};
}

void install() {
  // Concurrent first callers wait until the registration has finished; if it throws, the flag
  // stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] { tools::register_mcp_service(std::make_shared<const McpService>()); });
}

}  // namespace vevodaz::services::mcp
