// RouteHandlers: the handlers behind the proxy's route table, as one interface the router calls.
//
//   auto handlers = std::make_shared<MyHandlers>();              // overrides what it serves
//   ProxyServer server(config, db, app, {.handlers = handlers});
//
// The router owns the table (which path and method reaches which handler, with which fixed
// arguments) and the answers it gives itself (/health, /status, the WebSocket refusal, 404, 405,
// the guard). Everything else is a handler here. The base class answers each handler with
// `InternalError` "{METHOD} {path} is not served yet", so a server can run before every handler
// exists; the handlers module overrides them as they arrive.
//
// Each call receives the router state (valid until the returned awaitable completes) and the
// request with its whole body. A failure is answered with the `ProxyError`'s HTTP answer.
#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_type.h"
#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy {

using HandlerResult = std::expected<HttpResponse, ProxyError>;

class RouteHandlers {
 public:
  virtual ~RouteHandlers() = default;

  // Messages of the Claude tools: "/v1/messages" and "/claude/v1/messages" (claude, "Claude", no
  // prefix) and, after the gateway check, "/claude-desktop/v1/messages" (claude-desktop, "Claude
  // Desktop", prefix "/claude-desktop", removed from the path before the upstream endpoint is formed).
  virtual boost::asio::awaitable<HandlerResult> messages_for_app(const ProxyState& state, HttpRequest request,
                                                                 AppType app, std::string_view label,
                                                                 std::string_view path_prefix);
  // The Claude Desktop gateway token check, run before the Claude Desktop messages.
  virtual boost::asio::awaitable<std::expected<void, ProxyError>> validate_claude_desktop_gateway_auth(
      const ProxyState& state, const HttpRequest& request);
  // GET "/claude-desktop/v1/models". Never fails: always a complete response.
  virtual boost::asio::awaitable<HttpResponse> claude_desktop_models(const ProxyState& state,
                                                                     const HttpRequest& request);
  // POST Chat Completions on the four Codex paths.
  virtual boost::asio::awaitable<HandlerResult> chat_completions(const ProxyState& state, HttpRequest request);
  // GET "/models" and "/v1/models". Never fails: always a complete response.
  virtual boost::asio::awaitable<HttpResponse> models(const ProxyState& state, const HttpRequest& request);
  // POST Responses: codex ("Codex") on the four Codex paths, grokbuild ("Grok Build") on its own;
  // `compact` for the compaction paths.
  virtual boost::asio::awaitable<HandlerResult> responses_for_app(const ProxyState& state, HttpRequest request,
                                                                  AppType app, std::string_view label, bool compact);
  // POST on the standalone Codex endpoints ("/alpha/search", "/images/generations", "/images/edits").
  virtual boost::asio::awaitable<HandlerResult> codex_standalone_passthrough(const ProxyState& state,
                                                                             HttpRequest request,
                                                                             std::string_view endpoint);
  // Any method under "/v1beta/", "/gemini/v1beta/" and "/gemini/v1/".
  virtual boost::asio::awaitable<HandlerResult> gemini(const ProxyState& state, HttpRequest request);

  // The answer of a handler that is not served yet: `InternalError` naming the method and path.
  static ProxyError not_served(const HttpRequest& request);
};

}  // namespace vevodaz::proxy
