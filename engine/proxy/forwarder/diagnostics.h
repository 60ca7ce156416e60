// The forwarder's diagnostics: short, safe, one-line texts for its errors and requests.
//
//   auto record = build_retryable_failure_log(provider.name, 2, 3, error);
//   log->warn("[{}] [{}] {}", as_str(app), record.code, record.text);      // FWD-001 ...
//   if (auto message = extract_error_message(error)) rectifier_matches(*message);
//   return std::unexpected(map_send_error(send_error));                     // Timeout / ForwardFailed
//   log_prompt_cache_trace(app, provider, endpoint, api_format, body, session_from_client);
//
// Request bodies never reach a log: the cache trace prints sizes, flags and 16-hex-digit digests
// (json_canonical.h); upstream error texts are collapsed to one line and cut to 180 characters.
// Nothing here fails, whatever the input. Pure functions, apart from the trace's one debug record.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/core/app_type.h"
#include "engine/proxy/error.h"

namespace vevodaz {
struct Provider;
}  // namespace vevodaz

namespace vevodaz::proxy::http_client {
struct SendError;
}  // namespace vevodaz::proxy::http_client

namespace vevodaz::proxy::forwarder {

inline constexpr std::size_t kLogSummaryChars = 180;

// A failure record of the forwarding loop: "FWD-001" (a provider failed, the loop moves on),
// "FWD-002" (every attempted provider failed), "FWD-003" (the only provider failed).
struct FailureLog {
  std::string code;
  std::string text;
  friend bool operator==(const FailureLog&, const FailureLog&) = default;
};

// The text on one line: runs of Unicode white space become one space, the ends are trimmed; past
// 180 characters (Unicode scalar values) its first 180 with trailing blanks removed, then "...".
std::string summarize_text_for_log(std::string_view text);

// A short text of a JSON value: "null", "true", a number's JSON text, a string's own text (unquoted,
// uncut), "array(len=N)", "object(len=N)".
std::string value_for_log(const boost::json::value& value);

namespace cache_control_summary {
// Counts every object member named "cache_control" in `value` (at any depth, inside a
// cache_control value too) and collects its TTL text: its "ttl" when a string, else "default".
void walk(const boost::json::value& value, std::uint64_t& count, std::set<std::string>& ttls);
// "count={},ttls={}": the TTL texts in ascending order joined with "|", or "none".
std::string summary(const boost::json::value& value);
}  // namespace cache_control_summary

// What the rectifiers match against: an UpstreamError's body text (nothing without one), any
// other error's display text.
std::optional<std::string> extract_error_message(const ProxyError& error);

// A one-line log text of an error: "请求转发失败: {}", "上游 HTTP 429: {}" (the upstream's own message
// from its JSON body when it has one), ...; see the .cc for every kind.
std::string summarize_proxy_error(const ProxyError& error);

// FWD-001 when the chain has more than one provider, else FWD-003.
FailureLog build_retryable_failure_log(std::string_view provider_name, std::size_t attempted, std::size_t total,
                                       const ProxyError& error);

// FWD-002 when the chain has more than one provider; none otherwise.
std::optional<FailureLog> build_terminal_failure_log(std::size_t attempted, std::size_t total,
                                                     const ProxyError* last_error);

// A send failure of the pooled client as a proxy error, without the request's URL anywhere in its
// text: Timeout "上游请求超时: {}" when the client reports a timeout (even with a connection failure),
// ForwardFailed "上游连接失败: {}" for a connection failure, ForwardFailed "上游请求发送失败: {}" else.
ProxyError map_send_error(const http_client::SendError& error);

// One debug record of what decides whether an upstream can reuse its prompt cache: redacted
// endpoint, flags, the short hashes of "instructions", "system", "tools", "input", "messages",
// "include" and of the whole body, and the cache-control summary. Does nothing (computes nothing)
// unless debug logging is on for the forwarder.
void log_prompt_cache_trace(AppType app, const Provider& provider, std::string_view endpoint,
                            const std::optional<std::string>& api_format, const boost::json::value& body,
                            bool session_client_provided);

// The trace's text, for tests; `log_prompt_cache_trace` logs exactly this.
std::string prompt_cache_trace_text(AppType app, const Provider& provider, std::string_view endpoint,
                                    const std::optional<std::string>& api_format, const boost::json::value& body,
                                    bool session_client_provided);

}  // namespace vevodaz::proxy::forwarder
