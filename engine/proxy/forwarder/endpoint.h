// The upstream URL of one forwarding attempt: how the path a tool called on the local proxy (the
// effective endpoint, "/v1/messages?beta=true") and the provider's base URL become the absolute
// URL of the upstream request, and whether the request is a streaming one.
//
//   auto rewritten = rewrite_claude_transform_endpoint("/v1/messages?beta=true", "openai_chat", false, body);
//   // {"/v1/chat/completions", nullopt}
//   UrlPlanInput in{.endpoint = endpoint, .base_url = base, .body = &body, .build_url = adapter_build_url};
//   auto planned = plan_upstream_url(in);           // expected<UrlPlan, ProxyError>
//   if (!planned) return fail(planned.error());     // ConfigError: a base URL no Codex endpoint fits
//
// Everything here is text in, text out: nothing touches the network or shared state. A query is
// never decoded; it is split and rejoined on "&" as written. An endpoint that ends in "?" has an
// empty query, which counts as present but is never appended to a URL. The only failures are
// ConfigError values for base URLs that cannot serve a Codex stand-alone endpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::forwarder {

// An endpoint after a rewrite, with the query it carries (absent when it has no "?").
struct EndpointRewrite {
  std::string endpoint;
  std::optional<std::string> query;
  friend bool operator==(const EndpointRewrite&, const EndpointRewrite&) = default;
};

// Whether the answer will be a stream, checked in this order: the body's "stream" is the boolean
// true; the endpoint contains "streamGenerateContent"; it contains "alt=sse"; the client's
// "accept" is readable header text containing "text/event-stream". A "stream" that is the text
// "true" does not count, nor does an unreadable "accept".
bool is_streaming_request(std::string_view endpoint, const boost::json::value& body, const HeaderMap& headers);

// The three Codex endpoints that are passed through untranslated, whatever the upstream speaks.
class CodexStandaloneEndpoint {
 public:
  enum Value : std::uint8_t { AlphaSearch = 0, ImagesGenerations = 1, ImagesEdits = 2 };

  constexpr CodexStandaloneEndpoint(Value v) : value_(v) {}  // NOLINT: implicit, reads as a kind
  constexpr operator Value() const { return value_; }         // NOLINT: usable in switch

  // The path before the first "?" equals (case-sensitive) "/alpha/search", "/images/generations"
  // or "/images/edits"; anything else gives none.
  static std::optional<CodexStandaloneEndpoint> from_effective_endpoint(std::string_view endpoint);
  // `base_url_is_full_endpoint` holds for one of the kind's source suffixes.
  static bool base_url_is_source_endpoint(CodexStandaloneEndpoint kind, std::string_view base_url);

  // "Codex Alpha Search", "Codex Images generations", "Codex Images edits".
  std::string_view label() const;
  // "/alpha/search", "/images/generations", "/images/edits".
  std::string_view target_path() const;
  // The suffixes of a full URL from which the target can be derived, in the order tried.
  std::span<const std::string_view> source_suffixes() const;
  // How errors name those suffixes.
  std::string_view suffix_text() const;

 private:
  Value value_;
};

// The base URL, trimmed, cut before its first "?" or "#", without trailing "/" and in ASCII lower
// case, ends with `endpoint` (callers pass lower-case paths).
bool base_url_is_full_endpoint(std::string_view base_url, std::string_view endpoint);

// `url` itself when the query is absent or empty; else "{url}&{query}" when the URL already has a
// "?", "{url}?{query}" otherwise.
std::string append_query_to_full_url(std::string_view url, const std::optional<std::string>& query);

// The text before the first "?" and, when there is a "?", the text after it. Views into `endpoint`.
std::pair<std::string_view, std::optional<std::string_view>> split_endpoint_and_query(std::string_view endpoint);

// "{base without trailing /}/{endpoint without leading /}": GitHub Copilot's unversioned paths
// (no "/v1" inserted); the endpoint keeps its query.
std::string build_copilot_unversioned_url(std::string_view base_url, std::string_view endpoint);

// The endpoint of a Claude-side request translated to `api_format`: "/v1/messages" and
// "/claude/v1/messages" become "/v1/responses" ("openai_responses"), Gemini's
// "/v1beta/models/{model}:generateContent" or ":streamGenerateContent" ("gemini_native"), or
// "/chat/completions" (Copilot) / "/v1/chat/completions" (every other format); the client's
// "beta=" query pieces are dropped (and "alt=" for Gemini, where a stream gets "alt=sse"). Any
// other path is returned as it is, query and all.
EndpointRewrite rewrite_claude_transform_endpoint(std::string_view endpoint, std::string_view api_format,
                                                  bool is_copilot, const boost::json::value& body);

// The upstream URL of a stand-alone Codex endpoint on a full-URL base: the base's matching
// source suffix replaced by the kind's target path, then the base's and the request's queries
// joined. ConfigError "{label} requires a valid full URL" when the base does not parse,
// "Invalid Codex full URL" when the parsed and raw paths disagree, and "{label} cannot derive
// {target} from an opaque full URL; use a base URL or a full URL ending in {suffixes}" when no
// suffix fits.
std::expected<std::string, ProxyError> rewrite_codex_standalone_full_url(std::string_view base_url,
                                                                        const std::optional<std::string>& query,
                                                                        CodexStandaloneEndpoint kind);

// A Codex request sent to GitHub Copilot: `target_path` (what the Copilot model advertises)
// without trailing "/", plus "/compact" for a compaction request when the target is a plain
// Responses path, plus the request's non-empty query.
EndpointRewrite rewrite_codex_endpoint_for_copilot(std::string_view endpoint, std::string_view target_path);
// A Codex Responses request routed to Chat Completions / Anthropic Messages: "/chat/completions" /
// "/v1/messages" with the request's non-empty query. The request path is not inspected.
EndpointRewrite rewrite_codex_responses_endpoint_to_chat(std::string_view endpoint);
EndpointRewrite rewrite_codex_responses_endpoint_to_anthropic(std::string_view endpoint);

// What one attempt knows when it derives its upstream URL.
struct UrlPlanInput {
  std::string_view endpoint;  // the effective endpoint, path and query
  std::string_view base_url;  // as the adapter extracted it
  const boost::json::value* body = nullptr;  // the request body (for Gemini's model and "stream")
  bool codex_tool = false;                   // the tool is Codex
  // The Copilot target path chosen for a Codex request (Copilot model resolution), when one was.
  std::optional<std::string_view> copilot_target_path;
  bool codex_to_chat = false;       // a Codex/Grok Build Responses request routed to Chat Completions
  bool codex_to_anthropic = false;  // ... routed to Anthropic Messages
  bool claude_adapter = false;      // the adapter is named "Claude"
  // The Claude-side upstream format the attempt chose ("anthropic", "openai_chat", ...), if any.
  std::optional<std::string_view> api_format;
  bool adapter_needs_transform = false;  // the adapter's `needs_transform`, used when no format was chosen
  bool is_copilot = false;               // the upstream is GitHub Copilot
  bool full_url_mode = false;            // `isFullUrl` on a provider of kind Other
  // The adapter's `build_url(base URL, endpoint with query)`.
  std::function<std::string(std::string_view base_url, std::string_view endpoint)> build_url;
  // The Gemini/Vertex AI native URL resolver (base URL, endpoint with query, full-URL flag).
  std::function<std::string(std::string_view base_url, std::string_view endpoint, bool full_url)> gemini_native_url;
};

struct UrlPlan {
  EndpointRewrite rewritten;  // the endpoint the headers and logs see
  std::optional<CodexStandaloneEndpoint> standalone;
  std::string url;  // the upstream URL
};

// The URL plan: rewrite the endpoint (Copilot target for Codex, Codex to Chat, Codex to
// Anthropic, Claude-side translation, else as it is), classify a Codex stand-alone endpoint, then
// build the URL (Gemini native resolver, full-URL mode, a stand-alone endpoint on a source-suffix
// base, a Codex conversion onto a full endpoint base, Copilot's unversioned paths, else the
// adapter's `build_url`). The only error is the stand-alone rewrite's ConfigError.
std::expected<UrlPlan, ProxyError> plan_upstream_url(const UrlPlanInput& input);

}  // namespace vevodaz::proxy::forwarder
