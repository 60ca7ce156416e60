// The Claude Desktop gateway and Claude model discovery.
//
//   // Both "/claude-desktop" routes, before anything else (blocks on the first token read):
//   if (auto ok = validate_claude_desktop_gateway_auth(state, request.headers); !ok) return ok.error();
//   co_return co_await handle_claude_desktop_models(state, request.headers);   // GET .../v1/models
//
//   // GET "/models" and "/v1/models": Claude Code's discovery, or a Codex model list.
//   if (is_claude_model_discovery(request.target, request.headers)) body = claude_model_discovery(state);
//
// Claude Desktop, taken to the local route, talks to the proxy as to an external model gateway
// under "/claude-desktop", presenting the engine's gateway token as "authorization: Bearer <token>"
// or as "x-api-key". Web pages may reach these paths (the browser guard lets an Origin through),
// so the token is what keeps them out: it is compared in constant time and never logged.
//
// The model list of "/claude-desktop/v1/models" is the routed provider's own list followed by the
// models the aggregation (stack) publishes to Claude Desktop; Claude discovery lists the models it
// publishes to Claude Code. Neither keeps state between requests.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"

namespace vevodaz::mode::stack {
struct DesktopStackModel;
struct StackModel;
}  // namespace vevodaz::mode::stack

namespace vevodaz::proxy::handlers {

// The gateway check. The credential is "authorization" when its value holds only visible ASCII
// and tabs (without a leading "Bearer " or "bearer ", exactly these spellings), else "x-api-key"
// under the same rule; a usable "authorization" decides alone, right or wrong. It is trimmed and
// must equal the token (`claude_desktop_config::get_or_create_gateway_token`, created on first
// use; kept in memory and read again only once the database may have changed, so a token another
// program replaced is refused at once). Refusals: AuthError "Claude Desktop gateway
// authentication failed" (401); a token that cannot be read or created: AuthError with the engine
// error's text. Takes the connection lock and may read or write the database: call it where
// blocking is allowed.
std::expected<void, ProxyError> validate_claude_desktop_gateway_auth(const ProxyState& state,
                                                                     const HeaderMap& headers);

// GET "/claude-desktop/v1/models": the gateway check, then the list of the first provider of
// Claude Desktop's chain (`claude_desktop_config::model_list_response`) with the published
// aggregation models appended. Never fails: the refusal (401), an unreadable chain (500
// DatabaseError), an empty one (503 NoAvailableProvider) and an unusable routed provider (400
// ConfigError) are answered with their error bodies; unreadable aggregation models are logged and
// the routed list answered alone. `headers` must outlive the await. Runs its database work on the
// blocking pool.
boost::asio::awaitable<HttpResponse> handle_claude_desktop_models(const ProxyState& state,
                                                                  const HeaderMap& headers);

// Appends one entry per published model to `body`'s "data" (when it is an array), in order:
// {"type": "model", "id", "display_name", "created_at", "supports1m": true only for 1M models,
// "description": the provider-qualified description cut to 100 characters}; then copies the last
// entry's "id" into "last_id". "first_id" and "has_more" keep what the routed list gave them.
void append_published_desktop_models(boost::json::value& body,
                                     std::span<const mode::stack::DesktopStackModel> published);

// Whether a request on the shared model-list paths comes from Claude Code: it has an
// "anthropic-version" header, or its query (after '?' in `path_and_query`) has a key "limit" and
// no key "client_version" (keys compared as raw text, case-sensitive, not percent-decoded).
bool is_claude_model_discovery(std::string_view path_and_query, const HeaderMap& headers);

// The discovery body {"data": [{"type": "model", "id", "display_name", "description"}...],
// "has_more": false} of the given models, in order.
boost::json::value claude_discovery_body(std::span<const mode::stack::StackModel> published);

// `claude_discovery_body` of the models the aggregation publishes to Claude Code now; when they
// cannot be read, a warning and an empty "data". Reads the database and the live-state file: call
// it where blocking is allowed.
boost::json::value claude_model_discovery(const ProxyState& state);

}  // namespace vevodaz::proxy::handlers
