#include "engine/proxy/handlers/codex_error.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/codex_chat/response.h"
#include "engine/proxy/error_mapper.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/providers/codex_responses_sse.h"
#include "engine/proxy/usage/response_processor.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using Kind = ProxyError::Kind;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handlers");
  return instance;
}

struct CodexKindInfo {
  std::uint16_t status;
  std::string_view code;
};

// By kind, in the kinds' order.
constexpr std::array<CodexKindInfo, ProxyError::kKindCount> kCodexKinds = {{
    {500, "vevodaz_proxy_error"},                  // RequestBodyTooLarge
    {500, "vevodaz_proxy_error"},                  // UpstreamBodyTooLarge
    {409, "vevodaz_proxy_error"},                  // AlreadyRunning
    {503, "vevodaz_proxy_error"},                  // NotRunning
    {500, "vevodaz_proxy_error"},                  // BindFailed
    {500, "vevodaz_proxy_error"},                  // StopTimeout
    {500, "vevodaz_proxy_error"},                  // StopFailed
    {502, "vevodaz_forward_failed"},               // ForwardFailed
    {503, "vevodaz_no_available_provider"},        // NoAvailableProvider
    {503, "vevodaz_all_providers_circuit_open"},   // AllProvidersCircuitOpen
    {503, "vevodaz_no_providers_configured"},      // NoProvidersConfigured
    {500, "vevodaz_upstream_error"},               // UpstreamError (its own status when in range)
    {503, "vevodaz_max_retries_exceeded"},         // MaxRetriesExceeded
    {500, "vevodaz_database_error"},               // DatabaseError
    {400, "vevodaz_config_error"},                 // ConfigError
    {422, "vevodaz_transform_error"},              // TransformError
    {400, "vevodaz_invalid_request"},              // InvalidRequest
    {504, "vevodaz_timeout"},                      // Timeout
    {401, "vevodaz_auth_error"},                   // AuthError
    {403, "vevodaz_codex_quota_protection"},       // CodexQuotaProtected
    {403, "vevodaz_codex_official_login_paused"},  // CodexOfficialLoginPaused
    {500, "vevodaz_internal_error"},               // InternalError
}};

constexpr std::size_t kMaxMessageChars = 1800;
constexpr std::size_t kMaxChatErrorTextBytes = 1024;
constexpr std::string_view kTruncatedMark = "…(truncated)";
constexpr std::string_view kContextLengthExceeded = "context_length_exceeded";

bool valid_status(std::uint32_t status) { return status >= 100 && status <= 999; }

// Runs of white space become one space; past kMaxMessageChars characters the text is cut there
// (trailing white space dropped) and marked.
std::string normalized_message(std::string_view text) {
  CollapsedText collapsed = collapse_unicode_whitespace(text, kMaxMessageChars);
  if (!collapsed.cut) return std::move(collapsed.text);
  if (collapsed.text.ends_with(' ')) collapsed.text.pop_back();
  collapsed.text += kTruncatedMark;
  return std::move(collapsed.text);
}

// The string value of `key` in `object`, when it is one.
const json::string* string_member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

std::string diagnosis(const RequestContext& context, std::string_view endpoint, const ProxyError& error,
                      const json::object& converted) {
  const bool upstream = error.kind() == Kind::UpstreamError;
  if (upstream && error.upstream_status() == 413) {
    return fmt::format(
        "Upstream provider rejected the request with HTTP 413 (Payload Too Large). The request body exceeds the "
        "upstream gateway's size limit; this is the provider's server-side limit, not a Vevodaz limit. Provider: {}; "
        "model: {}; endpoint: {}. To recover, shrink the request: run /compact, remove large pasted logs or inline "
        "images, or ask the provider to raise its request body limit (e.g. nginx client_max_body_size).",
        context.provider.name, context.request_model, endpoint);
  }
  // A blank message is one with nothing left after its leading white space.
  std::string own_cause;
  std::string_view cause;
  if (const json::string* message = string_member(converted, "message");
      message != nullptr && !trim_unicode_whitespace_start(*message).empty()) {
    cause = *message;
  } else {
    own_cause = get_error_message(error);
    cause = own_cause;
  }
  const std::string upstream_part =
      upstream ? fmt::format("; upstream_status: HTTP {}", error.upstream_status()) : std::string();
  return fmt::format("Vevodaz local proxy failed while handling Codex endpoint {}. Provider: {}; model: {}{}; cause: {}",
                     endpoint, context.provider.name, context.request_model, upstream_part, cause);
}

// The "error" object before enrichment: the upstream's error read as a Chat error, or the
// proxy's own.
json::object base_error(const ProxyError& error, std::string_view code) {
  if (error.kind() == Kind::UpstreamError) {
    std::optional<json::value> body;
    if (const auto& text = error.upstream_body()) {
      auto parsed = formats::json::parse(*text);
      body = parsed ? std::move(*parsed) : json::value(json::string(*text));
    }
    json::object converted = providers::transform_codex_chat::chat_error_to_response_error(body ? &*body : nullptr);
    json::value& inner = converted["error"];
    return std::move(inner.as_object());
  }
  json::object own;
  own["message"] = get_error_message(error);
  own["type"] = "proxy_error";
  own["code"] = code;
  own["param"] = nullptr;
  return own;
}

// The path of an endpoint text: what stands before its first "?".
std::string_view endpoint_path(std::string_view endpoint) { return endpoint.substr(0, endpoint.find('?')); }

}  // namespace

HandlerResult build_codex_proxy_error_response(const RequestContext& context, std::string_view endpoint,
                                               const ProxyError& error, bool stream, const Clock& clock) {
  const CodexKindInfo& info = kCodexKinds[static_cast<std::size_t>(error.kind())];
  const bool upstream = error.kind() == Kind::UpstreamError;
  std::uint16_t status = upstream ? error.upstream_status() : info.status;
  if (!valid_status(status)) status = 500;

  json::object inner = base_error(error, info.code);
  inner["message"] = normalized_message(diagnosis(context, endpoint, error, inner));
  if (upstream) {
    const json::string* type = string_member(inner, "type");
    if (type == nullptr || trim_unicode_whitespace(*type).empty()) inner["type"] = "proxy_error";
    if (const json::value* code = inner.if_contains("code"); code == nullptr || code->is_null()) {
      inner["code"] = info.code;
    }
    if (!inner.contains("param")) inner["param"] = nullptr;
  }
  inner["provider"] = context.provider.name;
  inner["model"] = context.request_model;
  inner["endpoint"] = endpoint;
  if (upstream) inner["upstream_status"] = error.upstream_status();

  json::value body = json::object{};
  body.as_object()["error"] = std::move(inner);

  const std::string_view path = endpoint_path(endpoint);
  if (stream && (path == "/responses" || path == "/v1/responses")) {
    if (auto answer = codex_context_window_sse_response(context.request_model, body, status, stream, clock)) {
      return std::move(*answer);
    }
  }

  auto text = formats::json::write_compact(body);
  if (!text) {
    const std::string reason = text.error().to_string();
    logger()->error("[Codex] 序列化代理错误体失败: {}", reason);
    return std::unexpected(ProxyError::internal(fmt::format("Failed to serialize proxy error: {}", reason)));
  }
  HttpResponse answer = HttpResponse::json(status, std::move(*text));
  append_upstream_headers(error, answer.headers);
  return answer;
}

boost::asio::awaitable<HandlerResult> handle_codex_chat_error_response(ProxyResponse&& upstream,
                                                                      const RequestContext& context,
                                                                      std::uint16_t status, bool stream,
                                                                      const Clock& clock) {
  ProxyResponse response = std::move(upstream);
  const std::uint32_t timeout = context.config.auto_failover_enabled ? context.config.non_streaming_timeout : 0;
  auto read = co_await response_processor::read_decoded_body(std::move(response), timeout, context.label);
  if (!read) co_return std::unexpected(std::move(read.error()));

  std::optional<json::value> value;
  if (auto parsed = formats::json::parse(read->body)) {
    value = std::move(*parsed);
  } else {
    std::string text = formats::text::lossy_utf8(read->body);
    if (text.size() > kMaxChatErrorTextBytes) {
      // The text is well-formed, so its longest valid prefix within the limit ends on a character boundary.
      text.resize(formats::text::valid_utf8_prefix(std::string_view(text).substr(0, kMaxChatErrorTextBytes)));
      text += kTruncatedMark;
    }
    logger()->warn("[Codex] Chat 错误响应不是合法 JSON，按文本透传: body_bytes={} (content omitted)",
                   read->body.size());
    value = json::value(json::string(text));
  }
  read->body.clear();

  json::value converted = providers::transform_codex_chat::chat_error_to_response_error(&*value);
  if (auto answer = codex_context_window_sse_response(context.request_model, converted, status, stream, clock)) {
    co_return std::move(*answer);
  }

  auto text = formats::json::write_compact(converted);
  if (!text) {
    const std::string reason = text.error().to_string();
    logger()->error("[Codex] 序列化 Responses 错误体失败: {}", reason);
    co_return std::unexpected(ProxyError::transform(fmt::format("Failed to serialize responses error: {}", reason)));
  }
  if (!valid_status(status)) {
    constexpr std::string_view kReason = "invalid status code";
    logger()->error("[Codex] 构建 Responses 错误响应失败: {}", kReason);
    co_return std::unexpected(ProxyError::internal(fmt::format("Failed to build response: {}", kReason)));
  }

  HttpResponse answer;
  answer.status = status;
  answer.headers = std::move(read->headers);
  response_processor::strip_entity_headers_for_rebuilt_body(answer.headers);
  response_processor::strip_hop_by_hop_response_headers(answer.headers);
  answer.headers.remove("content-type");
  answer.headers.append("content-type", "application/json");
  answer.body = std::move(*text);
  co_return answer;
}

std::optional<HttpResponse> codex_context_window_sse_response(std::string_view model, const json::value& error_body,
                                                              std::uint16_t status, bool stream, const Clock& clock) {
  if (!stream || status != 400) return std::nullopt;
  const json::object* body = error_body.if_object();
  const json::value* error = body != nullptr ? body->if_contains("error") : nullptr;
  const json::object* error_object = error != nullptr ? error->if_object() : nullptr;
  const json::value* code = error_object != nullptr ? error_object->if_contains("code") : nullptr;
  if (code == nullptr || !code->is_string() || code->get_string() != kContextLengthExceeded) return std::nullopt;

  std::string id = "resp_";
  for (const char c : new_uuid_v4()) {
    if (c != '-') id += c;
  }
  const auto created_at =
      std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();

  json::object failed;
  failed["id"] = id;
  failed["object"] = "response";
  failed["created_at"] = static_cast<std::int64_t>(created_at);
  failed["status"] = "failed";
  failed["model"] = model;
  failed["output"] = json::array();
  failed["error"] = *error;

  HttpResponse answer;
  answer.status = 200;
  answer.headers.append("content-type", "text/event-stream");
  answer.headers.append("cache-control", "no-cache");
  answer.body = providers::codex_responses_sse::response_failed(std::move(failed));
  return answer;
}

}  // namespace vevodaz::proxy::handlers
