// The Codex half of the model-list route (GET "/models" and "/v1/models" once Codex is in proxy
// mode). The proxy answers it itself, in this order:
//   1. the engine's Codex model catalog file, when Codex's config.toml names it;
//   2. the official list from the ChatGPT backend (the setting "chatgptBackendOrigin" plus
//      "/backend-api/codex/models"), when Codex is routed to the official provider and the request
//      carries a ChatGPT sign-in of its own;
//   3. {"models":[]}, which makes Codex fall back to the list built into it.
//
//   if (!is_claude_model_discovery(request.target, request.headers))
//     co_return co_await codex_models::handle_codex_models(state, request);
//
// The route always answers: a broken catalog file and every failed passthrough (transport error,
// redirect to another host, body over 8 MiB, compression it cannot undo) give the empty list after
// a warning. The official request never leaves the backend's host: a redirect elsewhere is not
// followed, so the client's token and ChatGPT account id reach no one else. The proxy's placeholder
// bearer is never passed through.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy::codex_models {

inline constexpr std::string_view kOfficialModelsPath = "/backend-api/codex/models";
// The largest official body read, and the largest it may decode to.
inline constexpr std::size_t kMaxOfficialBody = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kPassthroughTimeout{10};

// Whether the request carries a ChatGPT sign-in of its own: an "authorization" value of readable
// text that splits on white space into exactly "Bearer" (any letter case) and a token that does not
// contain the proxy's placeholder key.
bool has_codex_login(const HeaderMap& headers);

// The body decoded by the answer's "content-encoding" (which is removed), under an 8 MiB cap on the
// decoded size. No such header, or an empty body: the body as it is. An encoding the proxy cannot
// decode, or a failed decoding: none, after a warning.
std::optional<std::string> decode_body(HeaderMap& headers, std::string body);

// The Codex model list, as above. Blocking reads (config.toml, the catalog file, the database) run
// on the blocking pool.
boost::asio::awaitable<HttpResponse> handle_codex_models(const ProxyState& state, const HttpRequest& request);

}  // namespace vevodaz::proxy::codex_models
