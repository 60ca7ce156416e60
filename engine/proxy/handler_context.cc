#include "engine/proxy/handler_context.h"

#include <boost/json/value.hpp>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/resilience/provider_router.h"
#include "engine/proxy/tool_snapshot.h"

namespace vevodaz::proxy {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handler_context");
  return instance;
}

// Reads the tool's snapshot once, without keeping it: for a state that has no snapshots.
// Built outside the coroutine (see blocking.h).
auto read_task(std::shared_ptr<database::Database> db, AppType app) {
  return [db = std::move(db), app]() -> ToolSnapshotResult { return ToolSnapshots::read(db.get(), app); };
}

boost::asio::awaitable<ToolSnapshotResult> snapshot_of(const ProxyState& state, AppType app) {
  if (state.snapshots) co_return co_await state.snapshots->get(app);
  auto task = read_task(state.db, app);
  co_return co_await run_blocking(std::move(task));
}

ProxyError map_router_error(const AppError& error) {
  const std::string text = error.to_string();
  if (text == "所有供应商已熔断，无可用渠道") return ProxyError::all_providers_circuit_open();
  if (text == "未配置供应商") return ProxyError::no_providers_configured();
  return ProxyError::database(text);
}

}  // namespace

boost::asio::awaitable<std::expected<RequestContext, ProxyError>> RequestContext::create(
    const ProxyState& state, const boost::json::value& body, const HeaderMap& headers, AppType app_type,
    std::string_view label, std::string_view app_name, const std::optional<StackTarget>& stack_target) {
  RequestContext context;
  context.start_time = state.clock->steady_now();
  context.label = label;
  context.app_name = app_name;
  context.app_type = app_type;

  const ToolSnapshotResult read = co_await snapshot_of(state, app_type);
  if (!read) co_return std::unexpected(ProxyError::database(read.error().to_string()));
  const std::shared_ptr<const ToolSnapshot> snapshot = *read;  // held across the router's await
  context.config = snapshot->config;
  context.rectifier_config = snapshot->rectifier;
  context.optimizer_config = snapshot->optimizer;
  context.copilot_optimizer_config = snapshot->copilot;
  context.privacy_filter_config = snapshot->privacy;

  session::SessionId session = session::extract_session_id(headers, body, app_name);
  logger()->debug("[{}] Session ID: {} (from {}, client_provided: {})", label, session.id,
                  session::source_name(session.source), session.client_provided);
  context.session_id = std::move(session.id);
  context.session_client_provided = session.client_provided;

  if (stack_target) {
    context.is_stacked = true;
    context.config.auto_failover_enabled = false;
    logger()->debug("[{}] Stacked model {} → provider {}, upstream model {}, session: {}", label,
                    stack_target->requested, stack_target->provider.name, stack_target->model, context.session_id);
    context.provider = stack_target->provider;
    context.providers = {stack_target->provider};
    context.current_provider_id = stack_target->provider.id;
    context.request_model = stack_target->requested;
    co_return context;
  }

  const std::optional<Provider>& current = snapshot->current;
  context.current_provider_id = current ? current->id : std::string();
  if (const auto* object = body.if_object()) {
    const auto* model = object->if_contains("model");
    context.request_model = model != nullptr && model->is_string() ? std::string(model->get_string()) : "unknown";
  } else {
    context.request_model = "unknown";
  }

  if (context.config.auto_failover_enabled && snapshot->stack_mode) {
    context.config.auto_failover_enabled = false;
    if (!current) co_return std::unexpected(ProxyError::no_providers_configured());
    context.providers = {*current};
  } else {
    if (!state.provider_router) co_return std::unexpected(ProxyError::internal("provider router missing"));
    auto chain = co_await state.provider_router->select_providers_with_current(
        current ? &*current : nullptr, app_type, context.config.auto_failover_enabled, snapshot.get());
    if (!chain) co_return std::unexpected(map_router_error(chain.error()));
    context.providers = std::move(*chain);
  }

  if (context.providers.empty()) co_return std::unexpected(ProxyError::no_available_provider());
  context.provider = context.providers.front();
  logger()->debug("[{}] Provider: {}, model: {}, failover chain: {} providers, session: {}", label,
                  context.provider.name, context.request_model, context.providers.size(), context.session_id);
  co_return context;
}

ForwarderSettings RequestContext::forwarder_settings(const ProxyState& state) const {
  ForwarderSettings out;
  if (config.auto_failover_enabled) {
    out.max_provider_attempts = config.max_retries + 1;
    out.first_byte_timeout_secs = config.streaming_first_byte_timeout;
    out.non_streaming_timeout_secs = config.non_streaming_timeout;
  } else {
    logger()->debug("[{}] Failover disabled, timeout configs are bypassed", app_name);
    out.max_provider_attempts = 1;
    out.first_byte_timeout_secs = 0;
    out.non_streaming_timeout_secs = 0;
  }
  out.state = state;
  out.current_provider_id = current_provider_id;
  out.session_id = session_id;
  out.copilot_optimizer_config = copilot_optimizer_config;
  out.session_client_provided = session_client_provided;
  out.rectifier_config = rectifier_config;
  out.optimizer_config = optimizer_config;
  out.privacy_filter_config = privacy_filter_config;
  out.is_stacked = is_stacked;
  out.auto_failover_enabled = config.auto_failover_enabled;
  return out;
}

RequestForwarder RequestContext::create_forwarder(const ProxyState& state) const {
  return RequestForwarder(forwarder_settings(state));
}

RequestContext RequestContext::with_model_from_uri(std::string_view uri) && {
  std::string_view path = uri.substr(0, uri.find('?'));
  if (path.empty()) path = "/";
  std::string model;
  bool after_models = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (after_models) {
      std::string_view cut = segment.substr(0, segment.find('?'));
      cut = cut.substr(0, cut.find(':'));
      model = std::string(cut);
      break;
    }
    if (segment == "models") after_models = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  request_model = model.empty() ? "unknown" : std::move(model);
  return std::move(*this);
}

}  // namespace vevodaz::proxy
