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
// Served: the Anthropic Messages routes of Claude Code ("/v1/messages", "/claude/v1/messages").
// "/claude-desktop/v1/messages" reaches the same handler only after the Claude Desktop gateway
// check, which is still the base class's refusal, so that route stays "not served yet": the
// gateway token is what keeps web pages from it.
// The Responses routes of Codex and Grok Build, plain and compaction form (responses.h).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_type.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/handlers/codex_response_services.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/route_handlers.h"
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

  // --- Responses (Codex, Grok Build) ---
  boost::asio::awaitable<HandlerResult> responses_for_app(const ProxyState& state, HttpRequest request, AppType app,
                                                          std::string_view label, bool compact) override;

 private:
  std::optional<forwarder::ForwarderSeams> seams_;
  std::shared_ptr<const CodexResponseServices> codex_services_;  // null: the installed ones
};

}  // namespace vevodaz::proxy::handlers
