#include "engine/proxy/handler_context.h"

#include <mutex>

#include <boost/json/value.hpp>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/mode/current.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/provider_router.h"

namespace vevodaz::proxy {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handler_context");
  return instance;
}

// What one trip to the blocking pool reads for a request.
struct Loaded {
  Result<AppProxyConfig> config = std::unexpected(AppError::database("no database"));
  RectifierConfig rectifier;
  OptimizerConfig optimizer;
  CopilotOptimizerConfig copilot;
  PrivacyFilterConfig privacy;
  std::optional<Provider> current;
  bool stack_mode = false;
};

template <typename T>
T or_defaults(Result<T> read) {
  return read ? std::move(*read) : T{};
}

// The privacy filter's switches never fall back to "off" on a passing read failure: that would
// send the very text the user asked to mask. The last record read successfully in this process
// stands in (the defaults only when none was ever read).
PrivacyFilterConfig privacy_or_last_good(Result<PrivacyFilterConfig> read) {
  static std::mutex mutex;
  static PrivacyFilterConfig last_good;  // guarded by `mutex`
  std::lock_guard lock(mutex);
  if (read) {
    last_good = *read;
    return *read;
  }
  logger()->warn("[PrivacyFilter] Could not read the privacy filter setting, keeping the last one read: {}",
                 read.error().to_string());
  return last_good;
}

// Built outside the coroutine (see blocking.h). The proxy configuration, then the feature records
// in their fixed order; for a request that is not aggregated, the current provider and, with
// failover on, whether the tool runs in aggregation mode.
auto load_task(std::shared_ptr<database::Database> db, AppType app, bool stacked) {
  return [db = std::move(db), app, stacked]() -> Loaded {
    Loaded out;
    if (!db) return out;
    out.config = db->get_proxy_config_for_app(app);
    if (!out.config) return out;
    out.rectifier = or_defaults(db->get_rectifier_config());
    out.optimizer = or_defaults(db->get_optimizer_config());
    out.copilot = or_defaults(db->get_copilot_optimizer_config());
    out.privacy = privacy_or_last_good(db->get_privacy_filter_config());
    if (stacked) return out;
    if (auto current = mode::current::provider_in_use(*db, app)) out.current = std::move(*current);
    if (out.config->auto_failover_enabled) out.stack_mode = mode::stack::stack_mode_now(app);
    return out;
  };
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

  auto task = load_task(state.db, app_type, stack_target.has_value());
  Loaded loaded = co_await run_blocking(std::move(task));
  if (!loaded.config) co_return std::unexpected(ProxyError::database(loaded.config.error().to_string()));
  context.config = std::move(*loaded.config);
  context.rectifier_config = loaded.rectifier;
  context.optimizer_config = loaded.optimizer;
  context.copilot_optimizer_config = std::move(loaded.copilot);
  context.privacy_filter_config = loaded.privacy;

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

  context.current_provider_id = loaded.current ? loaded.current->id : std::string();
  if (const auto* object = body.if_object()) {
    const auto* model = object->if_contains("model");
    context.request_model = model != nullptr && model->is_string() ? std::string(model->get_string()) : "unknown";
  } else {
    context.request_model = "unknown";
  }

  if (context.config.auto_failover_enabled && loaded.stack_mode) {
    context.config.auto_failover_enabled = false;
    if (!loaded.current) co_return std::unexpected(ProxyError::no_providers_configured());
    context.providers = {*loaded.current};
  } else {
    if (!state.provider_router) co_return std::unexpected(ProxyError::internal("provider router missing"));
    const Provider* current = loaded.current ? &*loaded.current : nullptr;
    auto chain =
        co_await state.provider_router->select_providers_with_current(current, app_type, context.config.auto_failover_enabled);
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
