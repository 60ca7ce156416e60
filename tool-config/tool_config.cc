#include "tool-config/tool_config.h"

#include <boost/json/array.hpp>

#include "engine/core/config.h"
#include "engine/database/database.h"
#include "engine/mode/controller/install.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/proxy/sign_in/codex_oauth_auth.h"
#include "engine/proxy/providers/install.h"
#include "engine/proxy/sign_in/managers.h"
#include "engine/proxy/rectifiers/request_rectifiers.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/mcp/mcp_service.h"
#include "engine/services/model_pricing/model_pricing.h"
#include "engine/services/provider/codex/module.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/services/subscription/codex_usage.h"
#include "engine/services/usage_cache/usage_cache.h"
#include "engine/settings/store.h"
#include "engine/services/provider/omp.h"
#include "engine/services/provider/pi.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/catalog_read.h"
#include "engine/tools/modules.h"
#include "engine/tools/tool_catalogs.h"
#include "engine/tray/report/report.h"
#include "tool-config/files.h"
#include "tool-config/host.h"
#include "tool-config/local_route.h"
#include "tool-config/own/before_vevodaz.h"
#include "tool-config/vevodaz.h"

namespace vevodaz::tool_config {

namespace {

// What the database needs of the settings, read from the settings store each time it is asked,
// so a retention the user changes applies to the next backup.
database::DatabaseOptions database_options() {
  database::DatabaseOptions options;
  options.backup_retention = [] {
    auto settings = settings::read_settings();
    return database::BackupRetention{settings->backup_retain_count, settings->backup_max_total_mb};
  };
  // Codex's folder as the settings name it: the migration that makes Codex's session logs be read
  // again finds their cursors there.
  options.codex_config_dir = [] { return codex_config::get_codex_config_dir(); };
  // The user's model-pricing.json, applied over the seeded prices at every open.
  options.sync_local_model_pricing = [](database::Database& db) -> Result<void> {
    VZ_TRY_VOID(services::model_pricing::sync_local_model_pricing(db));
    return {};
  };
  return options;
}

// A Claude Code change made through the engine leaves no tombstones waiting: what this layer
// reports as written is what the file holds now.
ToolResult<void> settle_claude_after(Tool tool) {
  if (tool != Tool::ClaudeCode) return {};
  return from_engine(services::provider::claude_direct::settle_claude_tombstones());
}

}  // namespace

ToolConfig::ToolConfig(InstallInputs inputs, std::shared_ptr<AppState> state, std::unique_ptr<OwnWriter> writers,
                       std::unique_ptr<EngineBridge> bridge)
    : inputs_(std::move(inputs)), state_(std::move(state)), writers_(std::move(writers)), bridge_(std::move(bridge)) {}

ToolConfig::~ToolConfig() {
  if (state_ && state_->proxy) state_->proxy->shutdown_tasks();
}

ToolResult<Opened> ToolConfig::open_here(std::unique_ptr<OwnWriter> writers) {
  return open_here_with(std::move(writers), InstallInputs::system());
}

ToolResult<Opened> ToolConfig::open_here_with(std::unique_ptr<OwnWriter> writers, InstallInputs inputs) {
  // The tool modules' model lists must be in place before any routing-stack operation runs.
  tools::install_standard_tool_catalogs();
  // The provider service's catalog modules that the tool table reaches through registration.
  services::provider::pi::install();
  services::provider::omp::install();
  services::provider::codex_module::install();
  services::mcp::install();
  VZ_TRY(auto db, from_engine(database::Database::init(database_options())));
  // The proxy serves the routes whose handlers exist; the others answer "not served yet".
  services::proxy::ProxyServiceOptions proxy_options;
  proxy_options.handlers = std::make_shared<proxy::handlers::ProxyRouteHandlers>();
  auto proxy = services::proxy::ProxyService::create(db, std::move(proxy_options));
  auto state = std::make_shared<AppState>(AppState::create(std::move(db), nullptr, std::move(proxy),
                                                           std::make_shared<services::usage_cache::UsageCache>()));
  // The stored ChatGPT and xAI accounts: the forwarder's sign-in seam, and the one ChatGPT manager
  // the provider service's Codex steps share with it.
  auto sign_ins = proxy::providers::install_sign_in_managers(config::get_app_config_dir());
  // The ChatGPT usage query that Codex quota protection asks.
  services::subscription::install_codex_usage_query();
  auto modules = std::make_shared<tools::Modules>(tools::Modules::standard());
  modules->codex_oauth = sign_ins.codex;
  state->modules = std::move(modules);
  VZ_TRY(auto opened, open_with(std::move(state), std::move(writers), std::move(inputs)));
  files::tighten_own_data();
  return opened;
}

ToolResult<Opened> ToolConfig::open_with(std::shared_ptr<AppState> state, std::unique_ptr<OwnWriter> writers,
                                         InstallInputs inputs) {
  // The controller's route operations, Codex resync and failover record serve this state.
  if (state) mode::controller::install(state);
  // Every forwarder built from here on reaches upstreams through the real provider adapters.
  proxy::providers::install_forwarder_seams();
  // The request rectifiers and the privacy filter, over the seams just installed.
  proxy::install_request_rectifiers();
  auto bridge = engine_bridge(state, local_route());
  return open_with_bridge(std::move(state), std::move(writers), std::move(inputs), std::move(bridge));
}

ToolResult<Opened> ToolConfig::open_with_bridge(std::shared_ptr<AppState> state, std::unique_ptr<OwnWriter> writers,
                                                InstallInputs inputs, std::unique_ptr<EngineBridge> bridge) {
  VZ_TRY(auto not_imported, bridge->open());
  Opened opened;
  opened.config = std::unique_ptr<ToolConfig>(
      new ToolConfig(std::move(inputs), std::move(state), std::move(writers), std::move(bridge)));
  opened.not_imported = std::move(not_imported);
  return opened;
}

ToolResult<void> ToolConfig::write(const ProviderSpec& spec) {
  const auto kind = engine_kind(spec.tool);
  // A change the bridge cannot make is refused before the earlier entries are cleared, so a
  // refusal leaves the tool exactly as it was.
  if (kind) VZ_TRY_VOID(bridge_->can_change(&spec, spec.tool, *kind));
  VZ_TRY_VOID(own::before_vevodaz::clear(spec.tool, spec.name));
  if (!kind) return writers_->write(spec);
  VZ_TRY_VOID(bridge_->write(*kind, spec));
  return settle_claude_after(spec.tool);
}

ToolResult<void> ToolConfig::remove(Tool tool, std::string_view name) {
  const auto kind = engine_kind(tool);
  if (kind) VZ_TRY_VOID(bridge_->can_change(nullptr, tool, *kind));
  VZ_TRY_VOID(own::before_vevodaz::clear(tool, name));
  if (!kind) return writers_->remove(tool, name);
  VZ_TRY_VOID(bridge_->remove(tool, *kind, name));
  return settle_claude_after(tool);
}

ToolResult<std::optional<Written>> ToolConfig::written(Tool tool, std::string_view name) {
  const auto kind = engine_kind(tool);
  if (!kind) return writers_->written(tool, name);
  VZ_TRY(auto engine, bridge_->written(tool, *kind, name));
  VZ_TRY(auto earlier, own::before_vevodaz::written(tool, name));
  return engine ? std::move(engine) : std::move(earlier);
}

ToolResult<bool> ToolConfig::resume_local_route() {
  auto resumed = bridge_->resume_local_route();
  // Start-up ends here, however the resumption went: from now on a routed tool whose routing
  // service is not running is a problem the tray shows.
  tray::report::startup_settled();
  return resumed;
}

boost::json::value ToolConfig::statuses() {
  boost::json::array list;
  for (Tool tool : kAllTools) {
    auto found = written(tool, kProviderName);
    list.push_back(host::status_of(tool, found, installed(tool, inputs_)));
  }
  return list;
}

void ToolConfig::prepare_statuses() {
  // Codex's status reads the live catalog back, and that read asks for the built-in model list.
  // Only the list's cache matters here; the status read reports any error of its own.
  (void)codex_config::read_codex_model_catalog_simplified_from_live();
}

ToolResult<void> ToolConfig::apply_plan(const boost::json::value& plan) {
  VZ_TRY(auto spec, ProviderSpec::from_plan(plan));
  if (spec.name != kProviderName) return std::unexpected(ToolConfigError::invalid_plan("name"));
  return write(spec);
}

ToolResult<void> ToolConfig::disconnect(std::string_view tool) {
  auto parsed = parse_tool(tool);
  if (!parsed) return std::unexpected(ToolConfigError::invalid_plan("tool"));
  return remove(*parsed, kProviderName);
}

}  // namespace vevodaz::tool_config
