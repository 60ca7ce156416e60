// ProxyError: the local proxy's one error type, its display text and its HTTP answer; and the two
// functions that flatten an error with its causes into one line.
//
//   return std::unexpected(ProxyError::upstream(429, body_text, retry_signal_headers(answer.headers())));
//   HttpResponse answer = std::move(error).into_response();   // status, JSON body, retry-after
//   log->warn("{}", error.to_string());                         // "上游错误 (状态码 429): Some(\"...\")"
//   describe_error_chain("TCP connect failed", {"connection refused"});
//
// The 22 kinds stand in a fixed order (`Kind`): the display texts, the HTTP statuses and the
// Codex error codes are tables over it. A ProxyError owns its payload texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::proxy {

class HeaderMap;
struct HttpResponse;

class ProxyError {
 public:
  enum class Kind : std::uint8_t {
    RequestBodyTooLarge = 0,
    UpstreamBodyTooLarge,
    AlreadyRunning,
    NotRunning,
    BindFailed,
    StopTimeout,
    StopFailed,
    ForwardFailed,
    NoAvailableProvider,
    AllProvidersCircuitOpen,
    NoProvidersConfigured,
    UpstreamError,
    MaxRetriesExceeded,
    DatabaseError,
    ConfigError,
    TransformError,
    InvalidRequest,
    Timeout,
    AuthError,
    CodexQuotaProtected,
    CodexOfficialLoginPaused,
    InternalError,
  };
  static constexpr int kKindCount = 22;

  // One header of an upstream's error answer, name in lower case, value as received.
  struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
  };

  // Kind 0: the byte limit that was exceeded (not the size seen).
  static ProxyError request_body_too_large(std::uint64_t limit);
  // Kind 1: the size that crossed the cap of the upstream body reader.
  static ProxyError upstream_body_too_large(std::uint64_t size);
  static ProxyError already_running() { return ProxyError(Kind::AlreadyRunning); }
  static ProxyError not_running() { return ProxyError(Kind::NotRunning); }
  static ProxyError bind_failed(std::string text) { return ProxyError(Kind::BindFailed, std::move(text)); }
  static ProxyError stop_timeout() { return ProxyError(Kind::StopTimeout); }
  static ProxyError stop_failed(std::string text) { return ProxyError(Kind::StopFailed, std::move(text)); }
  static ProxyError forward_failed(std::string text) { return ProxyError(Kind::ForwardFailed, std::move(text)); }
  static ProxyError no_available_provider() { return ProxyError(Kind::NoAvailableProvider); }
  static ProxyError all_providers_circuit_open() { return ProxyError(Kind::AllProvidersCircuitOpen); }
  static ProxyError no_providers_configured() { return ProxyError(Kind::NoProvidersConfigured); }
  // Kind 11: the upstream's status, its response text when one was read, and the headers of its
  // answer that tell a client when to try again (`retry_signal_headers`), in the order received.
  static ProxyError upstream(std::uint16_t status, std::optional<std::string> body,
                             std::vector<Header> headers = {});
  static ProxyError max_retries_exceeded() { return ProxyError(Kind::MaxRetriesExceeded); }
  static ProxyError database(std::string text) { return ProxyError(Kind::DatabaseError, std::move(text)); }
  static ProxyError config(std::string text) { return ProxyError(Kind::ConfigError, std::move(text)); }
  static ProxyError transform(std::string text) { return ProxyError(Kind::TransformError, std::move(text)); }
  static ProxyError invalid_request(std::string text) { return ProxyError(Kind::InvalidRequest, std::move(text)); }
  static ProxyError timeout(std::string text) { return ProxyError(Kind::Timeout, std::move(text)); }
  static ProxyError auth(std::string text) { return ProxyError(Kind::AuthError, std::move(text)); }
  static ProxyError codex_quota_protected(std::string text) {
    return ProxyError(Kind::CodexQuotaProtected, std::move(text));
  }
  static ProxyError codex_official_login_paused() { return ProxyError(Kind::CodexOfficialLoginPaused); }
  static ProxyError internal(std::string text) { return ProxyError(Kind::InternalError, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text payload of the kinds that carry one (empty otherwise).
  const std::string& text() const { return text_; }
  // The number payload of kinds 0 and 1 (0 otherwise).
  std::uint64_t size() const { return size_; }
  // Kind 11's upstream status and body.
  std::uint16_t upstream_status() const { return upstream_status_; }
  const std::optional<std::string>& upstream_body() const { return upstream_body_; }
  const std::vector<Header>& upstream_headers() const { return upstream_headers_; }

  // The display text: "请求体超过大小上限: {} 字节", "服务器已在运行", ... For kind 11 the body
  // appears in its debug form: None, or Some("...") with quotes, backslashes and control
  // characters escaped.
  std::string to_string() const;

  // The status of the HTTP answer: the kind's status; for kind 11 the upstream status when it is a
  // final status (200 to 999), otherwise 502.
  std::uint16_t http_status() const;

  // The HTTP answer, content-type "application/json" and nothing else of its own. Kind 11: the
  // upstream body when it is JSON (rewritten compactly, members in order), else
  // {"error":{"message": body text or "Upstream error (status {})", "type":"upstream_error"}};
  // every other kind: {"error":{"message": display text, "type":"proxy_error"}}. Kind 11 also
  // carries the upstream's kept headers (`upstream_headers`) after content-type. An answer whose
  // status forbids a body (204, 304) goes without one.
  HttpResponse into_response() &&;

  friend bool operator==(const ProxyError&, const ProxyError&) = default;

 private:
  explicit ProxyError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t size_ = 0;
  std::uint16_t upstream_status_ = 0;
  std::optional<std::string> upstream_body_;
  std::vector<Header> upstream_headers_;
};

// The headers of an upstream's error answer that a client needs to act on it: "retry-after" and
// every "x-ratelimit-*", each value in the order received; nothing else (no cookie, no request
// id). Codex retries a 429 only when it is told when to, so an error answer that drops these
// turns a short wait into a failed turn.
std::vector<ProxyError::Header> retry_signal_headers(const HeaderMap& headers);

// Appends the kept headers of an UpstreamError to `headers` (nothing for the other kinds).
void append_upstream_headers(const ProxyError& error, HeaderMap& headers);

// The kind's name as written in code ("UpstreamError"), for tests and logs.
std::string_view kind_name(ProxyError::Kind kind);

// Flattens an error and its causes into one line: the error's own text, then ": " and each
// cause's text in order, skipping a cause whose text is empty or with which the line so far
// already ends. The error's own text is never skipped.
std::string describe_error_chain(std::string_view text, std::span<const std::string> sources = {});

// The same for an HTTP-client error, after removing the request URL from every text (the
// " for url (URL)" phrase, then any other occurrence of the URL), so that no log or answer names
// the upstream's address with its query.
std::string describe_http_client_error(std::string_view text, std::span<const std::string> sources,
                                       std::string_view url);

}  // namespace vevodaz::proxy
