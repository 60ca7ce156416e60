#include "engine/proxy/forwarder/send.h"

#include <variant>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/forwarder/diagnostics.h"
#include "engine/proxy/upstream/content_encoding.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/upstream/raw_client.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace asio = boost::asio;
using Result = std::expected<ProxyResponse, ProxyError>;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder");
  return l;
}

// A non-2xx answer read whole (up to the cap), decoded when it can be, as UpstreamError with the
// headers that tell the client when to try again.
asio::awaitable<Result> read_error_answer(ProxyResponse answer) {
  const std::uint16_t status = answer.status();
  std::vector<ProxyError::Header> kept = retry_signal_headers(answer.headers());
  auto encoding = content_encoding::get_content_encoding(answer.headers());
  auto bytes = co_await std::move(answer).bytes_with_limit(kErrorBodyLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  std::string body = std::move(*bytes);
  if (encoding) {
    auto decoded = content_encoding::decompress_body_with_limit(*encoding, body, kErrorBodyLimit);
    if (decoded && *decoded) body = std::move(**decoded);
  }
  std::optional<std::string> text;
  if (formats::text::is_valid_utf8(body)) text = std::move(body);
  co_return std::unexpected(ProxyError::upstream(status, std::move(text), std::move(kept)));
}

asio::awaitable<Result> send_through_raw(const AttemptSend& request, const UpstreamClients& clients,
                                         const std::optional<std::string>& proxy_url, std::chrono::seconds timeout) {
  auto parsed = boost::urls::parse_uri(request.upstream_url);
  if (!parsed) {
    co_return std::unexpected(ProxyError::forward_failed(
        fmt::format("Invalid upstream URL ({}): {}", request.log_url, parsed.error().message())));
  }
  std::optional<OriginalHeaderCases> cases;
  if (request.header_cases) cases = *request.header_cases;
  co_return co_await clients.send_raw(request.upstream_url, request.method, *request.headers, request.body, cases,
                                      proxy_url, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

asio::awaitable<void> send_into(const UpstreamClients& clients, http_client::Request request,
                                std::expected<ProxyResponse, http_client::SendError>& out) {
  out = co_await clients.send_pooled(std::move(request));
}

asio::awaitable<Result> send_through_pool(const AttemptSend& request, const SuccessCheckSettings& settings,
                                          const UpstreamClients& clients, bool socks, std::chrono::seconds timeout) {
  logger()->debug("[Forwarder] pooled client: preserve_exact_header_case={}, socks_proxy={}",
                  request.preserve_exact_header_case, socks);
  http_client::Request pooled;
  pooled.method = std::string(request.method);
  pooled.url = std::string(request.upstream_url);
  if (request.is_streaming) {
    pooled.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStreamRequestTimeout);
  } else if (settings.non_streaming_timeout.count() != 0) {
    pooled.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.non_streaming_timeout);
  }
  pooled.headers = *request.headers;
  if (request.movable_body) {
    pooled.body = std::move(*request.movable_body);
  } else {
    pooled.body = std::string(request.body);
  }
  std::expected<ProxyResponse, http_client::SendError> sent = std::unexpected(http_client::SendError{});
  if (request.is_streaming) {
    // Only the wait for the head is bounded here; the stream itself has the request's 24 hours.
    // A head wait that loses is cancelled, which ends its transfer.
    const auto deadline = settings.timer->now() + timeout;
    auto send = send_into(clients, std::move(pooled), sent);
    if (!co_await run_until(*settings.timer, deadline, std::move(send))) {
      co_return std::unexpected(
          ProxyError::timeout(fmt::format("流式响应首包超时: {}s（上游未返回响应头）", timeout.count())));
    }
  } else {
    sent = co_await clients.send_pooled(std::move(pooled));
  }
  if (!sent) co_return std::unexpected(map_send_error(sent.error()));
  co_return std::move(*sent);
}

}  // namespace

std::optional<std::string> UpstreamClients::current_proxy_url() const { return http_client::get_current_proxy_url(); }

boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> UpstreamClients::send_raw(
    std::string_view url, std::string_view method, const HeaderMap& headers, std::string_view body,
    const std::optional<OriginalHeaderCases>& cases, const std::optional<std::string>& proxy_url,
    std::chrono::milliseconds timeout) const {
  co_return co_await hyper_client::send_request(url, method, headers, body, cases, proxy_url, timeout);
}

boost::asio::awaitable<std::expected<ProxyResponse, http_client::SendError>> UpstreamClients::send_pooled(
    http_client::Request request) const {
  const http_client::Client client = http_client::get_for_url(request.url);
  co_return co_await client.send(std::move(request));
}

const UpstreamClients& UpstreamClients::real() {
  static const UpstreamClients instance;
  return instance;
}

std::chrono::seconds attempt_timeout(const SuccessCheckSettings& settings, bool is_streaming) {
  if (is_streaming && settings.streaming_first_byte_timeout.count() != 0) return settings.streaming_first_byte_timeout;
  if (settings.non_streaming_timeout.count() != 0) return settings.non_streaming_timeout;
  return kDefaultAttemptTimeout;
}

boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_attempt(const AttemptSend& request,
                                                                              const SuccessCheckSettings& settings,
                                                                              const UpstreamClients& clients) {
  const std::chrono::seconds timeout = attempt_timeout(settings, request.is_streaming);
  std::optional<std::string> proxy_url = clients.current_proxy_url();
  if (http_client::is_loopback_url(request.upstream_url)) proxy_url.reset();
  const bool socks = proxy_url && proxy_url->starts_with("socks5");

  std::optional<Result> sent;
  if (request.preserve_exact_header_case && !socks) {
    sent = co_await send_through_raw(request, clients, proxy_url, timeout);
  } else {
    sent = co_await send_through_pool(request, settings, clients, socks, timeout);
  }
  if (!*sent) co_return std::unexpected(std::move(*sent).error());
  ProxyResponse answer = std::move(**sent);

  if (request.quota_token) {
    static const HeaderMap kNoHeaders;
    const Clock& clock = request.clock ? *request.clock : Clock::system();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();
    settings.hooks->observe_response(*request.quota_token, request.client_headers ? *request.client_headers : kNoHeaders,
                                     answer.headers(), now);
  }
  if (answer.status() >= 200 && answer.status() <= 299) {
    co_return co_await validate_success_response(std::move(answer), settings, request.api_format,
                                                 request.opaque_request_body, request.is_streaming,
                                                 request.codex_to_anthropic);
  }
  co_return co_await read_error_answer(std::move(answer));
}

}  // namespace vevodaz::proxy::forwarder
