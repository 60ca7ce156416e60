/*
 * Turns proxy errors, send failures and request bodies into short texts for the log. Upstream
 * error bodies are searched for their own message, and summarize_text_for_log then collapses and
 * cuts the result; summarize_proxy_error adds a prefix by error kind, and the two failure-log
 * builders wrap that in a coded record. map_send_error works at the other end, making the
 * ProxyError that these functions later describe. The cache trace is separate: it reduces a
 * request body to flags, sizes and hashes, and builds its text only when the shared logger is at
 * debug level.
 */
#include "engine/proxy/forwarder/diagnostics.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/core/log.h"
#include "engine/core/provider.h"
#include "engine/core/redact.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/upstream/http_client.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace bj = boost::json;

// The lookup runs once, on the first call, and the static keeps the logger alive; the reference
// returned stays valid for later calls.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder");
  return l;
}

// The next character at `i`: its code point (negative for an invalid byte, which is taken alone)
// and where the following one starts.
UChar32 next_char(std::string_view text, std::size_t i, std::size_t& next) {
  auto offset = static_cast<int32_t>(i);
  UChar32 c;
  // U8_NEXT is a macro that moves `offset` forward itself, by at least one byte, so a caller
  // looping on `next` makes progress even over invalid input. It reads at `offset` without
  // checking first, so `i` must be below text.size().
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), c);
  next = static_cast<std::size_t>(offset);
  return c;
}

// The sign test keeps an invalid byte from being looked up as a code point. Such a byte counts as
// visible text, so it is copied and takes one place in the summary.
bool is_blank(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }


// The upstream's own message in an error body: the first string at "/error/message", "/message",
// "/detail", "/error"; else the compact text of the whole body.
std::string upstream_body_summary(const std::string& body) {
  auto parsed = formats::json::parse(body);
  // A body that is not JSON, such as an HTML error page, is summarized as it came.
  if (!parsed) return summarize_text_for_log(body);
  const bj::value& v = *parsed;
  // Accepts null, so a missing member and a member of another type both give null and the search
  // moves on.
  auto string_at = [](const bj::value* p) -> const bj::string* { return p ? p->if_string() : nullptr; };
  const bj::object* obj = v.if_object();
  const bj::value* error = obj ? obj->if_contains("error") : nullptr;
  const bj::object* error_obj = error ? error->if_object() : nullptr;
  // The array order is the priority, whatever the member order in the body:
  // {"detail":"d","message":"m"} gives "m". The plain "error" string can stand last because an
  // "error" that is a string has no "message" inside it.
  const bj::string* candidates[] = {
      string_at(error_obj ? error_obj->if_contains("message") : nullptr),
      string_at(obj ? obj->if_contains("message") : nullptr),
      string_at(obj ? obj->if_contains("detail") : nullptr),
      string_at(error),
  };
  for (const bj::string* s : candidates) {
    // The first string wins even when it is blank. With a blank /error/message and "later" in
    // /message the result is empty, and summarize_proxy_error then prints the status alone.
    if (s) return summarize_text_for_log(std::string_view(s->data(), s->size()));
  }
  return summarize_text_for_log(formats::json::value_to_compact_text(v));
}

// Gives null for a missing key and for a body that is not an object, so the trace can ask for
// members without checking the body first.
const bj::value* member(const bj::value& body, std::string_view key) {
  const bj::object* obj = body.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

}  // namespace

std::string summarize_text_for_log(std::string_view text) {
  std::string out;
  // A UTF-8 character takes at most 4 bytes, so 4 * 180 + 8 = 728 bytes hold a full summary with
  // its "...". The minimum keeps a huge body from reserving its own size.
  out.reserve(std::min<std::size_t>(text.size(), 4 * kLogSummaryChars + 8));
  std::size_t chars = 0;
  bool pending_space = false;
  bool cut = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    UChar32 c = next_char(text, i, next);
    if (is_blank(c)) {
      // A blank is only remembered here and written when visible text follows. Leading blanks are
      // dropped because `out` is still empty, and trailing ones because nothing comes after them.
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        // The space counts as a character too. Reaching this test means more visible text is
        // waiting, so the text is really cut; 180 characters followed only by blanks never get
        // here and return without "...".
        if (chars == kLogSummaryChars) {
          cut = true;
          break;
        }
        out.push_back(' ');
        ++chars;
        pending_space = false;
      }
      // For 179 letters and then " bcd", the space becomes character 180 and "b" stops the loop
      // here. The loop below then removes that space, leaving 179 letters and "...".
      if (chars == kLogSummaryChars) {
        cut = true;
        break;
      }
      out.append(text.substr(i, next - i));
      ++chars;
    }
    i = next;
  }
  if (!cut) return out;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out.append("...");
  return out;
}

std::string value_for_log(const boost::json::value& value) {
  switch (value.kind()) {
    case bj::kind::string: return std::string(value.get_string());
    // Containers give only their element count, so nested content does not reach the trace through
    // a flag field.
    case bj::kind::array: return fmt::format("array(len={})", value.get_array().size());
    case bj::kind::object: return fmt::format("object(len={})", value.get_object().size());
    default: return formats::json::value_to_compact_text(value);
  }
}

namespace cache_control_summary {

// One count and one set are passed by reference through the whole recursion, so the caller must
// start them at zero and empty. Scalars end a branch.
void walk(const boost::json::value& value, std::uint64_t& count, std::set<std::string>& ttls) {
  if (const auto* arr = value.if_array()) {
    for (const auto& e : *arr) walk(e, count, ttls);
    return;
  }
  const auto* obj = value.if_object();
  if (!obj) return;
  if (const auto* cc = obj->if_contains("cache_control")) {
    ++count;
    const bj::value* ttl = cc->is_object() ? cc->get_object().if_contains("ttl") : nullptr;
    if (ttl && ttl->is_string()) {
      ttls.emplace(ttl->get_string());
    } else {
      ttls.emplace("default");
    }
  }
  // The loop covers the value of "cache_control" as well, which is how nested ones are found.
  for (const auto& kv : *obj) walk(kv.value(), count, ttls);
}

std::string summary(const boost::json::value& value) {
  std::uint64_t count = 0;
  std::set<std::string> ttls;
  walk(value, count, ttls);
  // walk adds a text for each one it counts, so the set is empty only when the count is 0. The set
  // drops duplicates: one "1h" and two defaults give "count=3,ttls=1h|default".
  if (ttls.empty()) return fmt::format("count={},ttls=none", count);
  return fmt::format("count={},ttls={}", count, fmt::join(ttls, "|"));
}

}  // namespace cache_control_summary

std::optional<std::string> extract_error_message(const ProxyError& error) {
  // The body is returned raw and uncut, unlike in the log texts, and a missing body stays missing
  // instead of falling back to the display text.
  if (error.kind() == ProxyError::Kind::UpstreamError) return error.upstream_body();
  return error.to_string();
}

std::string summarize_proxy_error(const ProxyError& error) {
  using K = ProxyError::Kind;
  // These kinds use text() and not to_string(), whose display text can carry a prefix of its own
  // that would then appear beside the one added here.
  switch (error.kind()) {
    case K::ForwardFailed: return "请求转发失败: " + summarize_text_for_log(error.text());
    case K::ConfigError: return "配置错误: " + summarize_text_for_log(error.text());
    case K::TransformError: return "响应转换失败: " + summarize_text_for_log(error.text());
    case K::Timeout: return "请求超时: " + summarize_text_for_log(error.text());
    case K::AuthError: return "认证失败: " + summarize_text_for_log(error.text());
    case K::UpstreamError: {
      const auto status = error.upstream_status();
      if (!error.upstream_body()) return fmt::format("上游 HTTP {}", status);
      std::string summary = upstream_body_summary(*error.upstream_body());
      // A body whose message is blank leaves the status alone, without a dangling colon.
      if (summary.empty()) return fmt::format("上游 HTTP {}", status);
      return fmt::format("上游 HTTP {}: {}", status, summary);
    }
    default: return summarize_text_for_log(error.to_string());
  }
}

FailureLog build_retryable_failure_log(std::string_view provider_name, std::size_t attempted, std::size_t total,
                                       const ProxyError& error) {
  std::string summary = summarize_proxy_error(error);
  // Only `total` chooses the code; `attempted` just fills the text, as in "(2/3)".
  if (total > 1) {
    return {"FWD-001", fmt::format("Provider {} 失败，继续尝试下一个 ({}/{}): {}", provider_name, attempted, total, summary)};
  }
  return {"FWD-003", fmt::format("Provider {} 请求失败: {}", provider_name, summary)};
}

std::optional<FailureLog> build_terminal_failure_log(std::size_t attempted, std::size_t total,
                                                     const ProxyError* last_error) {
  // A chain of one is already reported as FWD-003, so a second record would repeat it; an empty
  // chain gives none either.
  if (total <= 1) return std::nullopt;
  std::string summary = last_error ? summarize_proxy_error(*last_error) : std::string("未知错误");
  return FailureLog{"FWD-002", fmt::format("已尝试 {}/{} 个 Provider，均失败。最后错误: {}", attempted, total, summary)};
}

ProxyError map_send_error(const http_client::SendError& error) {
  // The request URL is handed over so that it can be taken out of the text and its sources before
  // any message is built from them.
  std::string chain = describe_http_client_error(error.text, error.sources, error.url);
  // Timeout is tested first because a connection attempt that times out sets both flags.
  if (error.timeout) return ProxyError::timeout("上游请求超时: " + chain);
  if (error.connect) return ProxyError::forward_failed("上游连接失败: " + chain);
  return ProxyError::forward_failed("上游请求发送失败: " + chain);
}

std::string prompt_cache_trace_text(AppType app, const Provider& provider, std::string_view endpoint,
                                    const std::optional<std::string>& api_format, const boost::json::value& body,
                                    bool session_client_provided) {
  using json_canonical::short_value_hash;
  const bj::value* key = member(body, "prompt_cache_key");
  // Only the length of the key is printed, never its text. A key that is not a string, such as 7,
  // reads as "absent".
  std::string cache_key = key && key->is_string() ? fmt::format("present(len={})", key->get_string().size())
                                                  : std::string("absent");
  auto flag = [&](std::string_view name) {
    const bj::value* v = member(body, name);
    return v ? value_for_log(*v) : std::string("absent");
  };
  // Comparing the hashes of two traces shows which part of the body changed. short_value_hash does
  // not depend on member order and gives "absent" for the null that member() returns.
  return fmt::format(
      "[CacheTrace] app={}, provider={}, endpoint={}, api_format={}, session_client_provided={}, "
      "prompt_cache_key={}, store={}, stream={}, instructions_hash={}, system_hash={}, tools_hash={}, "
      "input_hash={}, messages_hash={}, include_hash={}, cache_controls={}, body_hash={}",
      as_str(app), provider.id, redact_url_for_log_with_secrets(endpoint, {}), api_format.value_or("native"),
      session_client_provided, cache_key, flag("store"), flag("stream"),
      short_value_hash(member(body, "instructions")), short_value_hash(member(body, "system")),
      short_value_hash(member(body, "tools")), short_value_hash(member(body, "input")),
      short_value_hash(member(body, "messages")), short_value_hash(member(body, "include")),
      cache_control_summary::summary(body), short_value_hash(&body));
}

void log_prompt_cache_trace(AppType app, const Provider& provider, std::string_view endpoint,
                            const std::optional<std::string>& api_format, const boost::json::value& body,
                            bool session_client_provided) {
  // The level is checked before the text is built, since building it walks and hashes the whole
  // body.
  if (!logger()->should_log(spdlog::level::debug)) return;
  // The text goes in as an argument, not as the format string, because endpoint and flag values
  // may contain braces.
  logger()->debug("{}", prompt_cache_trace_text(app, provider, endpoint, api_format, body, session_client_provided));
}

}  // namespace vevodaz::proxy::forwarder
