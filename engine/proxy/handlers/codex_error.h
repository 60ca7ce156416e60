// The failure answers of the Codex routes: an OpenAI-style error envelope that says which proxy
// step failed with which provider, model and endpoint, and, for a streamed Responses request that
// overflowed the model's context window, a 200 event stream holding one "response.failed" event,
// which Codex reads as "compact and retry" where it would give up on an HTTP error.
//
//   // A forward that failed (the context's provider is the one last tried):
//   co_return build_codex_proxy_error_response(context, endpoint, error, is_stream);
//   // A Chat Completions upstream that answered with an error status:
//   co_return co_await handle_codex_chat_error_response(std::move(upstream), context, status, is_stream);
//
// Envelope: {"error": {"message", "type", "code", "param", "provider", "model", "endpoint"
// [, "upstream_status"]}}, members in that order. The message is "Vevodaz local proxy failed
// while handling Codex endpoint {endpoint}. Provider: {name}; model: {model}[; upstream_status:
// HTTP {status}]; cause: {cause}" (an upstream 413 gets its own text telling how to shrink the
// request), with every run of Unicode white space made one space and cut to 1800 characters
// ("…(truncated)" appended). Status and "code" per error kind:
//   RequestBodyTooLarge, UpstreamBodyTooLarge, BindFailed, StopTimeout, StopFailed  500 "vevodaz_proxy_error"
//   AlreadyRunning 409, NotRunning 503                                              "vevodaz_proxy_error"
//   ForwardFailed 502 "vevodaz_forward_failed"     NoAvailableProvider 503 "vevodaz_no_available_provider"
//   AllProvidersCircuitOpen 503 "vevodaz_all_providers_circuit_open"
//   NoProvidersConfigured 503 "vevodaz_no_providers_configured"
//   UpstreamError: the upstream status (500 outside 100..999) "vevodaz_upstream_error"
//   MaxRetriesExceeded 503 "vevodaz_max_retries_exceeded"   DatabaseError 500 "vevodaz_database_error"
//   ConfigError 400 "vevodaz_config_error"     TransformError 422 "vevodaz_transform_error"
//   InvalidRequest 400 "vevodaz_invalid_request"   Timeout 504 "vevodaz_timeout"   AuthError 401 "vevodaz_auth_error"
//   CodexQuotaProtected 403 "vevodaz_codex_quota_protection"
//   CodexOfficialLoginPaused 403 "vevodaz_codex_official_login_paused"   InternalError 500 "vevodaz_internal_error"
// These differ from the plain ProxyError answer (error.h) for the two body-size kinds and for an
// upstream status outside 100..999, all 500 here.
//
// Logs go to "proxy::handlers"; no body text is ever logged, only sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/clock.h"
#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy {
struct RequestContext;
}

namespace vevodaz::proxy::handlers {

// The envelope of a failed forward (see the top of this file). `endpoint` is the endpoint the
// request was forwarded to, with the client's query; the provider and model are the context's.
// For an UpstreamError the upstream body (JSON, else its text, else nothing) is read as a Chat
// error first: its message becomes the cause, and its type, code and param are kept (the type
// when not blank, the code when not null), then "upstream_status" is added. A streamed request to
// "/responses" or "/v1/responses" (query ignored) whose answer would be a 400 with code
// "context_length_exceeded" gets the event stream of `codex_context_window_sse_response` instead.
// The JSON answer of an UpstreamError carries the upstream's retry-after and x-ratelimit-*
// headers after content-type, so Codex waits and retries a 429 or 503 as it would talking to the
// upstream itself. Fails only with InternalError "Failed to serialize proxy error: {}" when the
// body cannot be written. `clock` dates the event stream's response.
[[nodiscard]] HandlerResult build_codex_proxy_error_response(const RequestContext& context,
                                                             std::string_view endpoint, const ProxyError& error,
                                                             bool stream, const Clock& clock = Clock::system());

// The answer to a Chat Completions upstream's error (`upstream` taken over): its whole body read
// and decoded (the non-streaming time limit applies while the context's failover is on), mapped
// by `transform_codex_chat::chat_error_to_response_error` and sent with `status` and the
// upstream's headers less entity, hop-by-hop and content-type headers, then content-type
// "application/json". A body that is not JSON is passed on as the message text, cut to 1024
// bytes at a character boundary with "…(truncated)" appended, and only its size is logged. The
// context-window stream applies as above, on any endpoint. Errors: the body read's own
// (Timeout, UpstreamBodyTooLarge, ...), TransformError "Failed to serialize responses error: {}",
// InternalError "Failed to build response: invalid status code" for a status outside 100..999.
// `context` must stay valid until the await completes.
boost::asio::awaitable<HandlerResult> handle_codex_chat_error_response(ProxyResponse&& upstream,
                                                                      const RequestContext& context,
                                                                      std::uint16_t status, bool stream,
                                                                      const Clock& clock = Clock::system());

// The context-window answer: only when `stream`, `status` is 400 and `error_body`'s
// "error"."code" is exactly "context_length_exceeded"; otherwise none. Status 200 with
// content-type "text/event-stream" and cache-control "no-cache", and one "response.failed" event
// whose response is {"id": "resp_" + 32 hex digits of a fresh UUID, "object": "response",
// "created_at": `clock`'s Unix seconds, "status": "failed", "model": `model`, "output": [],
// "error": a copy of `error_body`'s "error" (null without one)}.
std::optional<HttpResponse> codex_context_window_sse_response(std::string_view model,
                                                              const boost::json::value& error_body,
                                                              std::uint16_t status, bool stream,
                                                              const Clock& clock = Clock::system());

}  // namespace vevodaz::proxy::handlers
