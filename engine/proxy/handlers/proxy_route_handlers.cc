#include "engine/proxy/handlers/proxy_route_handlers.h"

#include <utility>

#include <boost/json/value.hpp>

#include "engine/core/blocking.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/handlers/claude_desktop_gateway.h"
#include "engine/proxy/handlers/codex_endpoints.h"
#include "engine/proxy/handlers/codex_models_passthrough.h"
#include "engine/proxy/handlers/gemini.h"
#include "engine/proxy/handlers/messages.h"
#include "engine/proxy/handlers/responses.h"

namespace vevodaz::proxy::handlers {

ProxyRouteHandlers::ProxyRouteHandlers(std::optional<forwarder::ForwarderSeams> seams,
                                       std::shared_ptr<const CodexResponseServices> codex_services)
    : seams_(std::move(seams)), codex_services_(std::move(codex_services)) {}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::messages_for_app(const ProxyState& state, HttpRequest request,
                                                                           AppType app, std::string_view label,
                                                                           std::string_view path_prefix) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_messages_for_app(state, std::move(request), app, as_str(app), label, path_prefix, seams);
}

// ---- Claude Desktop gateway and Claude model discovery ----

namespace {

// Built outside the coroutines (see blocking.h). `headers` lives in the awaiting frame.
auto gateway_check_task(const ProxyState& state, const HeaderMap& headers) {
  return [state, &headers]() -> std::expected<void, ProxyError> {
    return handlers::validate_claude_desktop_gateway_auth(state, headers);
  };
}

auto claude_discovery_task(const ProxyState& state) {
  return [state]() -> HttpResponse {
    // Strings and booleans only: writing cannot fail.
    return HttpResponse::json(200, formats::json::write_compact(claude_model_discovery(state)).value_or("{}"));
  };
}

}  // namespace

boost::asio::awaitable<std::expected<void, ProxyError>> ProxyRouteHandlers::validate_claude_desktop_gateway_auth(
    const ProxyState& state, const HttpRequest& request) {
  // On the blocking pool: even a token held in memory is first checked against the database's
  // outside-commit mark, so one another program replaced is refused at once.
  auto task = gateway_check_task(state, request.headers);
  co_return co_await run_blocking(std::move(task));
}

boost::asio::awaitable<HttpResponse> ProxyRouteHandlers::claude_desktop_models(const ProxyState& state,
                                                                             const HttpRequest& request) {
  co_return co_await handle_claude_desktop_models(state, request.headers);
}

boost::asio::awaitable<HttpResponse> ProxyRouteHandlers::models(const ProxyState& state, const HttpRequest& request) {
  if (!is_claude_model_discovery(request.target, request.headers)) {
    co_return co_await codex_models::handle_codex_models(state, request);
  }
  auto task = claude_discovery_task(state);
  co_return co_await run_blocking(std::move(task));
}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::chat_completions(const ProxyState& state,
                                                                           HttpRequest request) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_chat_completions(state, std::move(request), seams);
}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::codex_standalone_passthrough(const ProxyState& state,
                                                                                       HttpRequest request,
                                                                                       std::string_view endpoint) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_codex_standalone_passthrough(state, std::move(request), endpoint, seams);
}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::gemini(const ProxyState& state, HttpRequest request) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_gemini(state, std::move(request), seams);
}

// --- Responses (Codex, Grok Build) ---
boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::responses_for_app(const ProxyState& state,
                                                                            HttpRequest request, AppType app,
                                                                            std::string_view label, bool compact) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_responses_for_app(state, std::move(request), app, as_str(app), label, compact, seams,
                                              codex_services_.get());
}

}  // namespace vevodaz::proxy::handlers
