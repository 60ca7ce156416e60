// ProxyRouteHandlers: the route handlers the proxy serves today, over the base `RouteHandlers`
// (which answers every other route "not served yet").
//
//   ProxyServerOptions options;
//   options.handlers = std::make_shared<handlers::ProxyRouteHandlers>();          // installed seams
//   ProxyServer server(config, db, app_handle, options);
//
//   // tests: the forwarder's services (and the Codex answer side's) fixed for every request
//   auto handlers = std::make_shared<handlers::ProxyRouteHandlers>(seams, codex_services);
//
// Served: the Anthropic Messages routes of Claude Code ("/v1/messages", "/claude/v1/messages");
// Claude Desktop's gateway routes ("/claude-desktop/v1/messages" reaches the same handler after the
// gateway token check, "/claude-desktop/v1/models" lists its models) and Claude Code's model
// discovery on "/models" and "/v1/models" (claude_desktop_gateway.h); a Codex model-list request
// on those paths gets the catalog, the official list or the empty list (handlers/codex_models_passthrough.h).
// Codex's Chat Completions, images and search routes (codex_endpoints.h); the Gemini native
// routes ("/v1beta/", "/gemini/v1beta/", "/gemini/v1/", gemini.h).
// The Responses routes of Codex and Grok Build, plain and compaction form (responses.h).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_type.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/handlers/codex_response_services.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy::handlers {

class ProxyRouteHandlers : public RouteHandlers {
 public:
  // `seams`: used by every request's forwarder; none: what start-up installed, read per request.
  // `codex_services`: the answer side of the Responses routes; null: what start-up installed, read
  // per request.
  explicit ProxyRouteHandlers(std::optional<forwarder::ForwarderSeams> seams = std::nullopt,
                              std::shared_ptr<const CodexResponseServices> codex_services = nullptr);

  boost::asio::awaitable<HandlerResult> messages_for_app(const ProxyState& state, HttpRequest request, AppType app,
                                                         std::string_view label,
                                                         std::string_view path_prefix) override;

  // Claude Desktop's gateway and Claude model discovery (claude_desktop_gateway.h); the database
  // work runs on the blocking pool.
  boost::asio::awaitable<std::expected<void, ProxyError>> validate_claude_desktop_gateway_auth(
      const ProxyState& state, const HttpRequest& request) override;
  boost::asio::awaitable<HttpResponse> claude_desktop_models(const ProxyState& state,
                                                             const HttpRequest& request) override;
  boost::asio::awaitable<HttpResponse> models(const ProxyState& state, const HttpRequest& request) override;

  // Codex's Chat Completions and standalone endpoints (codex_endpoints.h), Gemini CLI's native
  // routes (gemini.h).
  boost::asio::awaitable<HandlerResult> chat_completions(const ProxyState& state, HttpRequest request) override;
  boost::asio::awaitable<HandlerResult> codex_standalone_passthrough(const ProxyState& state, HttpRequest request,
                                                                     std::string_view endpoint) override;
  boost::asio::awaitable<HandlerResult> gemini(const ProxyState& state, HttpRequest request) override;

  // --- Responses (Codex, Grok Build) ---
  boost::asio::awaitable<HandlerResult> responses_for_app(const ProxyState& state, HttpRequest request, AppType app,
                                                          std::string_view label, bool compact) override;

 private:
  std::optional<forwarder::ForwarderSeams> seams_;
  std::shared_ptr<const CodexResponseServices> codex_services_;  // null: the installed ones
};

}  // namespace vevodaz::proxy::handlers
