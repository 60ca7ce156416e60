/*
 * Turns a failure into what people and clients see: a display text, an HTTP status and a JSON
 * answer, chosen by its kind. An upstream error answers with the status, body and headers it
 * carries, as far as they form a final answer; the other kinds take their status from a table and
 * wrap their display text in a fixed error body. Two further functions work on plain texts: they
 * flatten an error and its causes into one line, one of them after cutting out the request URL.
 */
#include "engine/proxy/error.h"

#include <array>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy {
namespace {

using Kind = ProxyError::Kind;

// Returned whole by to_string, so the same text also becomes the message of the JSON answer for
// this kind.
constexpr std::string_view kPausedNotice =
    "已暂停使用 Codex 官方登录，官方请求不会发出。请在模型菜单换成第三方模型；官方额度恢复后，在 Vevodaz 的 Codex "
    "页面点「恢复官方登录」，然后重启 Codex。 (The Codex official login is paused, so official requests are not "
    "sent. Pick a third-party model in the model menu; once the official quota is back, click \"Resume official "
    "login\" on the Codex page in Vevodaz, then restart Codex.)";

struct KindInfo {
  std::string_view name;
  std::uint16_t status;
};

// Indexed by the number of the kind, so the rows must follow the order of the enum. Extra rows do
// not compile, but a forgotten one does: the last kind would then get an empty name and status 0.
constexpr std::array<KindInfo, ProxyError::kKindCount> kKinds = {{
    {"RequestBodyTooLarge", 413},
    {"UpstreamBodyTooLarge", 502},
    {"AlreadyRunning", 409},
    {"NotRunning", 503},
    {"BindFailed", 500},
    {"StopTimeout", 500},
    {"StopFailed", 500},
    {"ForwardFailed", 502},
    {"NoAvailableProvider", 503},
    {"AllProvidersCircuitOpen", 503},
    {"NoProvidersConfigured", 503},
    {"UpstreamError", 502},
    {"MaxRetriesExceeded", 503},
    {"DatabaseError", 500},
    {"ConfigError", 400},
    {"TransformError", 422},
    {"InvalidRequest", 400},
    {"Timeout", 504},
    {"AuthError", 401},
    {"CodexQuotaProtected", 403},
    {"CodexOfficialLoginPaused", 403},
    {"InternalError", 500},
}};

// Boost.JSON objects keep insertion order, so "message" is written before "type".
std::string error_body(std::string message, std::string_view type) {
  boost::json::object error;
  error["message"] = message;
  error["type"] = type;
  boost::json::object root;
  root["error"] = std::move(error);
  // Strings only: the write cannot fail.
  return formats::json::write_compact(root).value_or("{}");
}

// Removes every occurrence of `needle` from `text`.
void erase_all(std::string& text, std::string_view needle) {
  // An empty needle is found at every position and erasing it changes nothing, so the loop below
  // would never end.
  if (needle.empty()) return;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
}

}  // namespace

ProxyError ProxyError::request_body_too_large(std::uint64_t limit) {
  ProxyError e(Kind::RequestBodyTooLarge);
  e.size_ = limit;
  return e;
}

ProxyError ProxyError::upstream_body_too_large(std::uint64_t size) {
  ProxyError e(Kind::UpstreamBodyTooLarge);
  e.size_ = size;
  return e;
}

// The status is stored as given, even 99 or 1000. http_status decides whether it can be answered,
// while the texts still show the original number.
ProxyError ProxyError::upstream(std::uint16_t status, std::optional<std::string> body, std::vector<Header> headers) {
  ProxyError e(Kind::UpstreamError);
  e.upstream_status_ = status;
  e.upstream_body_ = std::move(body);
  e.upstream_headers_ = std::move(headers);
  return e;
}

std::vector<ProxyError::Header> retry_signal_headers(const HeaderMap& headers) {
  std::vector<ProxyError::Header> kept;
  for (const auto& entry : headers.entries()) {
    // The match is case-sensitive and relies on names in lower case. The prefix includes "x-", so
    // a plain "ratelimit-policy" is dropped.
    if (entry.name == "retry-after" || entry.name.starts_with("x-ratelimit-")) {
      kept.push_back({entry.name, entry.value});
    }
  }
  return kept;
}

void append_upstream_headers(const ProxyError& error, HeaderMap& headers) {
  if (error.kind() != Kind::UpstreamError) return;
  for (const auto& header : error.upstream_headers()) headers.append(header.name, header.value);
}

std::string_view kind_name(ProxyError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string ProxyError::to_string() const {
  switch (kind_) {
    case Kind::RequestBodyTooLarge: return fmt::format("请求体超过大小上限: {} 字节", size_);
    case Kind::UpstreamBodyTooLarge: return fmt::format("上游响应体超过大小上限: {} 字节", size_);
    case Kind::AlreadyRunning: return "服务器已在运行";
    case Kind::NotRunning: return "服务器未运行";
    case Kind::BindFailed: return fmt::format("地址绑定失败: {}", text_);
    case Kind::StopTimeout: return "停止超时";
    case Kind::StopFailed: return fmt::format("停止失败: {}", text_);
    case Kind::ForwardFailed: return fmt::format("请求转发失败: {}", text_);
    case Kind::NoAvailableProvider: return "无可用的Provider";
    case Kind::AllProvidersCircuitOpen: return "所有供应商已熔断，无可用渠道";
    case Kind::NoProvidersConfigured: return "未配置供应商";
    case Kind::UpstreamError:
      // None and Some("") keep a body that was not read apart from one that was empty.
      return fmt::format("上游错误 (状态码 {}): {}", upstream_status_,
                         upstream_body_ ? "Some(" + formats::json::debug_quote(*upstream_body_) + ")" : "None");
    case Kind::MaxRetriesExceeded: return "超过最大重试次数";
    case Kind::DatabaseError: return fmt::format("数据库错误: {}", text_);
    case Kind::ConfigError: return fmt::format("配置错误: {}", text_);
    case Kind::TransformError: return fmt::format("格式转换错误: {}", text_);
    case Kind::InvalidRequest: return fmt::format("无效的请求: {}", text_);
    case Kind::Timeout: return fmt::format("超时: {}", text_);
    case Kind::AuthError: return fmt::format("认证失败: {}", text_);
    case Kind::CodexQuotaProtected: return fmt::format("Codex 官方额度保护 (quota protection): {}", text_);
    case Kind::CodexOfficialLoginPaused: return std::string(kPausedNotice);
    case Kind::InternalError: return fmt::format("内部错误: {}", text_);
  }
  // Reached only by a value outside the enum. With no default case above, compilers can warn about
  // a new kind that has no text.
  return {};
}

std::uint16_t ProxyError::http_status() const {
  if (kind_ == Kind::UpstreamError) {
    // A 1xx status is interim in HTTP: an answer with one would leave the client waiting for the
    // real answer, so it is no final status for a failure.
    return (upstream_status_ >= 200 && upstream_status_ <= 999) ? upstream_status_ : 502;
  }
  // The table's 502 for UpstreamError is not read here, since that kind has returned above.
  return kKinds[static_cast<std::size_t>(kind_)].status;
}

// Callable only on an rvalue, because the upstream body may be moved into the answer. A caller
// that still needs the error passes a copy.
HttpResponse ProxyError::into_response() && {
  const std::uint16_t status = http_status();
  std::string body;
  if (kind_ == Kind::UpstreamError) {
    if (upstream_body_) {
      auto parsed = formats::json::parse(*upstream_body_);
      std::optional<std::string> rewritten;
      if (parsed) {
        auto text = formats::json::write_compact(*parsed);
        if (text) rewritten = std::move(*text);
      }
      // The original text is moved only when there is no rewritten JSON, so it is still whole when
      // it has to be wrapped.
      body = rewritten ? std::move(*rewritten) : error_body(std::move(*upstream_body_), "upstream_error");
    } else {
      // Names the status the upstream sent, not the one answered: for 1000 the message says 1000
      // while the answer is a 502.
      body = error_body(fmt::format("Upstream error (status {})", upstream_status_), "upstream_error");
    }
  } else {
    body = error_body(to_string(), "proxy_error");
  }
  HttpResponse response = HttpResponse::json(status, std::move(body));
  append_upstream_headers(*this, response.headers);
  // These statuses never carry a body on the wire.
  if (status == 204 || status == 304) response.body.clear();
  return response;
}

std::string describe_error_chain(std::string_view text, std::span<const std::string> sources) {
  std::string out(text);
  for (const auto& source : sources) {
    // Compares with the whole line so far, not with the previous cause: "connect: refused"
    // followed by the cause "refused" stays as it is.
    if (source.empty() || out.ends_with(source)) continue;
    out += ": ";
    out += source;
  }
  return out;
}

std::string describe_http_client_error(std::string_view text, std::span<const std::string> sources,
                                       std::string_view url) {
  auto strip = [&](std::string s) {
    // With an empty URL the first needle would be the literal " for url ()", so the text is left
    // alone.
    if (!url.empty()) {
      // The phrase has to go before the bare URL; the other way round, " for url ()" would stay
      // behind.
      erase_all(s, fmt::format(" for url ({})", url));
      erase_all(s, url);
    }
    return s;
  };
  std::vector<std::string> cleaned;
  cleaned.reserve(sources.size());
  // Causes are cleaned before they are joined, so one that held nothing but the URL is now empty
  // and gets skipped.
  for (const auto& s : sources) cleaned.push_back(strip(s));
  return describe_error_chain(strip(std::string(text)), cleaned);
}

}  // namespace vevodaz::proxy
