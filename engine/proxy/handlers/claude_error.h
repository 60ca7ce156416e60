// The answer a Claude client (Claude Code, Claude Desktop) gets when the upstream answered with an
// error: Anthropic's error shape whatever the upstream's wire format, so the client shows the
// upstream's own message and reacts to the type as it would talking to Anthropic.
//
//   if (failure.error.kind() == ProxyError::Kind::UpstreamError) {
//     co_return claude_upstream_error_response(failure.error);   // 429, retry-after kept
//   }
//
//   Chat / Responses  {"error":{"message":"slow down","type":"requests","code":"rate_limit_exceeded"}}
//   Gemini            {"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED"}}
//                 ->  {"type":"error","error":{"type":"rate_limit_error","message":"slow down"}}
//
// Only upstream errors are reshaped; the proxy's own failures keep ProxyError's answer (error.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::handlers {

// Anthropic's error type for an HTTP status: 400 and the 4xx not named here
// "invalid_request_error", 401 "authentication_error", 403 "permission_error", 404
// "not_found_error", 413 "request_too_large", 429 "rate_limit_error", 529 "overloaded_error",
// every other status "api_error".
std::string_view anthropic_error_type_for_status(std::uint16_t status);

// The answer for an UpstreamError: the status of `ProxyError::http_status`, content-type
// "application/json", then the upstream's kept headers (retry-after, x-ratelimit-*). Body:
// - already Anthropic's shape ("type" "error" and an "error" object whose "type" and "message"
//   are strings): the upstream's body, written out compactly, members in order;
// - otherwise {"type":"error","error":{"type": T, "message": M}}. M is the first string of the
//   upstream's "error"."message", "error" (a string), "message", "detail" (looked up in the first
//   element when the body is an array, as Gemini's streamed errors are); any other JSON body is M
//   in compact form; a body that is no JSON is M as text, trimmed and cut to 1024 bytes at a
//   character boundary with "…(truncated)" appended; no body or a blank one gives
//   "Upstream error (status {})". T is the upstream's "error"."type" when it is one of Anthropic's
//   types, else `anthropic_error_type_for_status` of the upstream status.
// Any other kind answers as `ProxyError::into_response`. Pure; never fails.
HttpResponse claude_upstream_error_response(const ProxyError& error);

}  // namespace vevodaz::proxy::handlers
