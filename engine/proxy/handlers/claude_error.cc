/*
 * Turns a ProxyError into the HttpResponse sent to the client, rebuilding upstream errors in
 * Anthropic's JSON shape and leaving other kinds to ProxyError. The upstream body is parsed once:
 * a body already in that shape is written back, otherwise message and type are picked from it
 * independently. The lookup helpers take and return null, so they chain without checks. What they
 * return points into the parsed value, which must outlive it.
 */
#include "engine/proxy/handlers/claude_error.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;

// Counts bytes before the mark is added, and applies only to bodies that do not parse as JSON.
constexpr std::size_t kMaxTextMessageBytes = 1024;
constexpr std::string_view kTruncatedMark = "…(truncated)";

// An upstream type passes through only if listed here; "requests" or "BadRequestError" gives way
// to the type derived from the status.
constexpr std::array<std::string_view, 8> kAnthropicErrorTypes = {
    "invalid_request_error", "authentication_error", "permission_error", "not_found_error",
    "request_too_large",     "rate_limit_error",     "api_error",        "overloaded_error",
};

const json::value* member(const json::value* value, std::string_view key) {
  const json::object* object = value != nullptr ? value->if_object() : nullptr;
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// A value of another type counts as missing, so {"error":{"message":5},"detail":"x"} falls through
// to "x" in upstream_message.
const json::string* string_member(const json::value* value, std::string_view key) {
  const json::value* found = member(value, key);
  return found != nullptr ? found->if_string() : nullptr;
}

// The inner type is not compared with kAnthropicErrorTypes, so a body in this shape keeps a type
// that is not listed.
bool is_anthropic_shape(const json::value& body) {
  const json::string* type = string_member(&body, "type");
  const json::value* error = member(&body, "error");
  return type != nullptr && *type == "error" && error != nullptr && string_member(error, "type") != nullptr &&
         string_member(error, "message") != nullptr;
}

// The upstream's own message: where Chat, Responses, Gemini and the usual gateways put it.
const json::string* upstream_message(const json::value* body) {
  const json::value* error = member(body, "error");
  // The first string found wins even if blank; the caller then replaces it with the status message
  // instead of trying the next place.
  if (const json::string* message = string_member(error, "message")) return message;
  if (error != nullptr && error->is_string()) return &error->get_string();
  if (const json::string* message = string_member(body, "message")) return message;
  return string_member(body, "detail");
}

std::string text_message(std::string_view text) {
  // Trimming comes before measuring, so surrounding whitespace does not use up the limit.
  std::string message(trim_unicode_whitespace(text));
  if (message.size() > kMaxTextMessageBytes) {
    // The text is well-formed, so its longest valid prefix within the limit ends on a character boundary.
    message.resize(formats::text::valid_utf8_prefix(std::string_view(message).substr(0, kMaxTextMessageBytes)));
    message += kTruncatedMark;
  }
  return message;
}

}  // namespace

std::string_view anthropic_error_type_for_status(std::uint16_t status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: break;
  }
  // 400 and 422 land in the first branch, 503 in the second.
  return status >= 400 && status <= 499 ? "invalid_request_error" : "api_error";
}

HttpResponse claude_upstream_error_response(const ProxyError& error) {
  if (error.kind() != ProxyError::Kind::UpstreamError) return ProxyError(error).into_response();
  const std::uint16_t status = error.http_status();
  const std::optional<std::string>& text = error.upstream_body();

  std::optional<json::value> parsed;
  if (text) {
    if (auto value = formats::json::parse(*text)) parsed = std::move(*value);
  }
  std::optional<std::string> body;
  if (parsed && is_anthropic_shape(*parsed)) {
    // If writing fails, body stays empty and the rebuild below takes over.
    if (auto written = formats::json::write_compact(*parsed)) body = std::move(*written);
  }
  if (!body) {
    const json::value* source = parsed ? &*parsed : nullptr;
    // Only the search moves to the first element; parsed still holds the whole array, which is
    // what gets written out if no message is found.
    if (source != nullptr && source->is_array() && !source->get_array().empty()) source = &source->get_array().front();
    std::string message;
    if (const json::string* found = upstream_message(source)) {
      message = std::string(*found);
    } else if (parsed) {
      message = formats::json::write_compact(*parsed).value_or(std::string());
    } else if (text) {
      message = text_message(*text);
    }
    // Covers a missing body, a blank one and a blank message field. The text names the status the
    // upstream sent, which can differ from the one answered.
    if (trim_unicode_whitespace(message).empty()) {
      message = fmt::format("Upstream error (status {})", error.upstream_status());
    }
    std::string_view type = anthropic_error_type_for_status(status);
    if (const json::string* own = string_member(member(source, "error"), "type");
        own != nullptr && std::ranges::find(kAnthropicErrorTypes, std::string_view(*own)) != kAnthropicErrorTypes.end()) {
      type = *own;
    }
    json::object inner;
    // Boost.JSON objects keep insertion order, so "type" is written before "message".
    inner["type"] = type;
    inner["message"] = std::move(message);
    json::object root;
    root["type"] = "error";
    root["error"] = std::move(inner);
    // Strings only: the write cannot fail.
    body = formats::json::write_compact(json::value(std::move(root))).value_or("{}");
  }
  HttpResponse answer = HttpResponse::json(status, std::move(*body));
  append_upstream_headers(error, answer.headers);
  if (status == 204 || status == 304) answer.body.clear();
  return answer;
}

}  // namespace vevodaz::proxy::handlers
