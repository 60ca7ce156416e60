#include "engine/proxy/upstream/raw_client.h"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine/core/log.h"
#include "engine/formats/url/url.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/upstream/raw_connect.h"
#include "engine/proxy/upstream/raw_response_parser.h"
#include "engine/proxy/upstream/raw_tls.h"

namespace vevodaz::proxy::hyper_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clk = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 65536;

std::shared_ptr<spdlog::logger> logger() { return log::get("proxy::hyper_client"); }

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

RawFailure failure(RawFailure::Stage stage, std::string text, bool timed_out = false) {
  return RawFailure{stage, timed_out, std::move(text)};
}

// The connection of one exchange, plain or TLS, with the exchange's io deadline.
struct Conn {
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  std::variant<beast::tcp_stream, Tls> stream;
  std::optional<Clk::time_point> deadline;  // on `clock`
  const Clock* clock;

  beast::tcp_stream& tcp() {
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) return *plain;
    return std::get<Tls>(stream).next_layer();
  }

  // Before each single read or write: false once the deadline has passed on the clock; otherwise
  // the socket's timer is set to the time left.
  bool arm() {
    if (!deadline) {
      tcp().expires_never();
      return true;
    }
    auto left = *deadline - clock->steady_now();
    if (left <= Clk::duration::zero()) return false;
    tcp().expires_after(left);
    return true;
  }

  asio::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(asio::mutable_buffer into) {
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) {
      co_return co_await plain->async_read_some(into, asio::as_tuple(asio::use_awaitable));
    }
    co_return co_await std::get<Tls>(stream).async_read_some(into, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<std::tuple<beast::error_code, std::size_t>> write_all(std::string_view bytes) {
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) {
      co_return co_await asio::async_write(*plain, buffer, asio::as_tuple(asio::use_awaitable));
    }
    co_return co_await asio::async_write(std::get<Tls>(stream), buffer, asio::as_tuple(asio::use_awaitable));
  }

  void close() {
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }
};

bool is_timeout(const beast::error_code& ec) { return ec == beast::error::timeout; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request bytes

std::string build_raw_request(std::string_view method, std::string_view target, const HeaderMap& headers,
                              const forwarder::OriginalHeaderCases& cases, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4096);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  std::map<std::string, std::size_t, std::less<>> used;  // lower-case name -> values written
  std::vector<std::string> written;                       // names written with the tool's case
  auto was_written = [&](std::string_view name) {
    return std::find(written.begin(), written.end(), name) != written.end();
  };
  for (const auto& [lower, as_written] : cases.pairs) {
    if (!is_header_name(lower)) continue;
    auto values = headers.get_all(lower);
    std::size_t& counter = used[lower];
    if (counter >= values.size()) continue;
    out.append(as_written).append(": ").append(values[counter]).append("\r\n");
    ++counter;
    if (!was_written(lower)) written.push_back(lower);
  }
  for (const auto& entry : headers.entries()) {
    if (was_written(entry.name)) continue;
    out.append(entry.name).append(": ").append(entry.value).append("\r\n");
  }
  if (!headers.contains("content-length")) out.append(fmt::format("Content-Length: {}\r\n", body.size()));
  out.append("\r\n");
  out.append(body);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Body

struct RawBody::State {
  Conn conn;
  std::string pending;  // bytes read and not yet parsed
  std::unique_ptr<ResponseParser> parser_ptr;
  ResponseParser& parser;
  bool failed = false;
  bool timed_out = false;
  std::string error;
  bool closed = false;

  State(Conn c, std::string rest, std::unique_ptr<ResponseParser> p)
      : conn(std::move(c)), pending(std::move(rest)), parser_ptr(std::move(p)), parser(*parser_ptr) {}

  BodyRead fail(std::string text, bool timeout = false) {
    failed = true;
    timed_out = timeout;
    error = describe_error_chain("error reading a body from connection", std::span<const std::string>(&text, 1));
    close();
    return std::unexpected(error);
  }
  void close() {
    if (!closed) conn.close();
    closed = true;
  }
};

RawBody::RawBody(std::unique_ptr<State> state) : state_(std::move(state)) {}
RawBody::~RawBody() {
  if (state_) state_->close();
}
bool RawBody::timed_out() const { return state_->timed_out; }
void RawBody::abort() {
  if (!state_->failed && !state_->parser.done()) (void)state_->fail("the read was abandoned");
  state_->close();
}

asio::awaitable<BodyRead> RawBody::next() {
  State& s = *state_;
  if (s.failed) co_return std::unexpected(s.error);
  while (true) {
    if (s.parser.done()) {
      s.close();
      co_return std::optional<std::string>();
    }
    if (!s.pending.empty()) {
      std::string chunk;
      auto used = s.parser.feed(s.pending, chunk);
      if (!used) co_return s.fail(used.error());
      s.pending.erase(0, *used);
      if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
      if (s.parser.done()) continue;
    }
    if (!s.conn.arm()) co_return s.fail("request deadline passed", true);
    const std::size_t before = s.pending.size();
    s.pending.resize(before + kReadSize);
    auto [ec, n] = co_await s.conn.read_some(asio::buffer(s.pending.data() + before, kReadSize));
    s.pending.resize(before + n);
    // A TLS peer that closes without close_notify may have been cut: never a clean end.
    if (ec == asio::error::eof) {
      if (auto end = s.parser.finish(); !end) co_return s.fail(end.error());
      continue;
    }
    if (ec) co_return s.fail(is_timeout(ec) ? std::string("request deadline passed") : ec.message(), is_timeout(ec));
  }
}

// ---------------------------------------------------------------------------------------------
// TLS

namespace {

std::string tls_error_text(const beast::error_code& ec, SSL* ssl) {
  std::vector<std::string> causes;
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) causes.emplace_back(X509_verify_cert_error_string(verify));
  return describe_error_chain(ec.message(), causes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One exchange

asio::awaitable<std::expected<RawResponse, RawFailure>> exchange(const RawTarget& target, std::string request,
                                                                 bool head_request, const ExchangeOptions& options) {
  using Stage = RawFailure::Stage;
  const Clock& clock = options.clock != nullptr ? *options.clock : Clock::system();
  auto ex = co_await asio::this_coro::executor;

  auto connected = co_await connect_within(target.host, target.port, options.connect_timeout);
  if (!connected) {
    const bool timed_out = connected.error() == "connect timed out";
    co_return std::unexpected(failure(Stage::Connect, "TCP connect failed: " + connected.error(), timed_out));
  }
  std::optional<Clk::time_point> deadline;
  if (options.io_timeout) deadline = clock.steady_now() + *options.io_timeout;

  std::optional<Conn> conn;
  if (target.scheme == "https") {
    auto ctx = raw_tls_context();
    conn.emplace(Conn{std::variant<beast::tcp_stream, Conn::Tls>(std::in_place_type<Conn::Tls>,
                                                                 beast::tcp_stream(std::move(*connected)), *ctx),
                      deadline, &clock});
    auto& tls = std::get<Conn::Tls>(conn->stream);
    if (auto bad = prepare_server_name(tls.native_handle(), target.host)) {
      conn->close();
      co_return std::unexpected(failure(Stage::Tls, "Invalid server name: " + *bad));
    }
    if (!conn->arm()) {
      conn->close();
      co_return std::unexpected(failure(Stage::Tls, "TLS handshake failed: request deadline passed", true));
    }
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::string text = "TLS handshake failed: " + tls_error_text(ec, tls.native_handle());
      conn->close();
      co_return std::unexpected(failure(Stage::Tls, std::move(text), is_timeout(ec)));
    }
    // The context is shared and lives on; the stream keeps its own reference to the SSL object.
  } else {
    conn.emplace(Conn{std::variant<beast::tcp_stream, Conn::Tls>(std::in_place_type<beast::tcp_stream>,
                                                                 std::move(*connected)),
                      deadline, &clock});
  }

  if (!conn->arm()) {
    conn->close();
    co_return std::unexpected(failure(Stage::Write, "Write failed: request deadline passed", true));
  }
  {
    auto [ec, n] = co_await conn->write_all(request);
    if (ec) {
      conn->close();
      co_return std::unexpected(failure(Stage::Write, "Write failed: " + ec.message(), is_timeout(ec)));
    }
  }

  // The head: nothing is consumed until it is whole, so its limits see it from the first byte.
  auto parser = std::make_unique<ResponseParser>(head_request, options.limits);
  ResponseParser& head_parser = *parser;
  std::string pending;
  auto head_failure = [&](std::string text, bool timed_out) {
    conn->close();
    return std::unexpected(failure(Stage::Head, "Response parse failed: " + text, timed_out));
  };
  while (!head_parser.head_done()) {
    if (!pending.empty()) {
      std::string ignored;
      auto used = head_parser.feed(pending, ignored);
      if (!used) co_return head_failure(used.error(), false);
      pending.erase(0, *used);
      if (head_parser.head_done()) break;
      if (*used > 0) continue;  // an interim answer was passed over
    }
    if (!conn->arm()) co_return head_failure("request deadline passed", true);
    const std::size_t before = pending.size();
    pending.resize(before + kReadSize);
    auto [ec, n] = co_await conn->read_some(asio::buffer(pending.data() + before, kReadSize));
    pending.resize(before + n);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return head_failure("connection closed before message completed", false);
    }
    if (ec) co_return head_failure(is_timeout(ec) ? std::string("request deadline passed") : ec.message(), is_timeout(ec));
  }

  RawResponse response;
  response.status = head_parser.status();
  response.headers = head_parser.headers();
  // The body continues on the same parser, from the bytes read past the head.
  auto state = std::make_unique<RawBody::State>(std::move(*conn), std::move(pending), std::move(parser));
  response.body = std::make_shared<RawBody>(std::move(state));
  co_return response;
}

// ---------------------------------------------------------------------------------------------
// The raw path and its fallback

namespace {

struct UrlParts {
  RawTarget target;
  std::string request_target;
};

std::expected<UrlParts, std::string> split_url(std::string_view url) {
  auto parsed = formats::url::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->text.empty()) return std::unexpected(std::string("URI has no host"));
  using Kind = formats::url::Host::Kind;
  const auto& host = *parsed->host();
  if (host.kind != Kind::kDomain && host.kind != Kind::kIpv4 && host.kind != Kind::kIpv6) {
    return std::unexpected(std::string("Invalid upstream address: invalid host"));
  }
  UrlParts parts;
  parts.target.scheme = parsed->scheme().empty() ? std::string("https") : parsed->scheme();
  parts.target.host = host.text;
  if (host.kind == Kind::kIpv6) parts.target.host = host.text.substr(1, host.text.size() - 2);
  parts.target.port = parsed->port().value_or(parts.target.scheme == "https" ? 443 : 80);
  parts.request_target = parsed->has_opaque_path() ? std::string("/") : parsed->path();
  if (parts.request_target.empty()) parts.request_target = "/";
  if (parsed->query()) parts.request_target += "?" + *parsed->query();
  return parts;
}

ProxyError timeout_error(std::chrono::milliseconds timeout) {
  return ProxyError::timeout(
      fmt::format("请求超时: {}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

ProxyResponse into_proxy_response(RawResponse raw) {
  return ProxyResponse::connection(raw.status, std::move(raw.headers), std::move(raw.body));
}

asio::awaitable<void> send_plain_into(http_client::Request request,
                                      std::expected<ProxyResponse, http_client::SendError>& out) {
  out = co_await http_client::direct().send(std::move(request));
}

// The plain client with `timeout` on the way to the answer's head (the body is the reader's
// business, as on the raw path).
asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_plain(const http_client::Request& request,
                                                                     std::chrono::milliseconds timeout) {
  const forwarder::Timer& timer = forwarder::Timer::system();
  std::expected<ProxyResponse, http_client::SendError> answer = std::unexpected(http_client::SendError{});
  // A head wait that loses is cancelled, which ends its transfer.
  auto send = send_plain_into(request, answer);
  if (!co_await forwarder::run_until(timer, timer.now() + timeout, std::move(send))) {
    co_return std::unexpected(timeout_error(timeout));
  }
  if (!answer) {
    if (answer.error().timeout) co_return std::unexpected(timeout_error(timeout));
    co_return std::unexpected(ProxyError::forward_failed("上游请求失败: " + answer.error().describe()));
  }
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_raw_request(std::string_view url, std::string_view method,
                                                                           const HeaderMap& headers,
                                                                           const forwarder::OriginalHeaderCases& cases,
                                                                           std::string_view body) {
  auto parts = split_url(url);
  if (!parts) co_return std::unexpected(ProxyError::forward_failed(parts.error()));
  std::string bytes = build_raw_request(method, parts->request_target, headers, cases, body);
  const ExchangeOptions options;
  auto raw = co_await exchange(parts->target, std::move(bytes), method == "HEAD", options);
  if (!raw) co_return std::unexpected(ProxyError::forward_failed(raw.error().text));
  co_return into_proxy_response(std::move(*raw));
}

namespace {

// Arguments by reference: the caller awaits this within the lifetime of everything it names.
asio::awaitable<void> send_raw_into(std::string_view url, std::string_view method, const HeaderMap& headers,
                                    const forwarder::OriginalHeaderCases& cases, std::string_view body,
                                    std::expected<ProxyResponse, ProxyError>& out) {
  out = co_await send_raw_request(url, method, headers, cases, body);
}

}  // namespace

asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_request(
    std::string_view url, std::string_view method, const HeaderMap& headers, std::string_view body,
    const std::optional<forwarder::OriginalHeaderCases>& cases, const std::optional<std::string>& proxy_url,
    std::chrono::milliseconds timeout) {
  const std::string proxy_text =
      proxy_url ? fmt::format("Some(\"{}\")", http_client::mask_url(*proxy_url)) : std::string("None");
  logger()->debug("[HyperClient] Sending request: target={}, header_count={}, has_host={}, has_original_cases={}, proxy={}",
                  http_client::mask_url(url), headers.size(), headers.contains("host"), cases.has_value(), proxy_text);
  if (cases && !cases->empty()) {
    std::expected<ProxyResponse, ProxyError> raw = std::unexpected(ProxyError::forward_failed("Proxy URL not supported"));
    if (!proxy_url) {
      // Each step of the exchange heeds cancellation (the lookup through its resolver's cancel).
      const forwarder::Timer& timer = forwarder::Timer::system();
      auto send = send_raw_into(url, method, headers, *cases, body, raw);
      if (!co_await forwarder::run_until(timer, timer.now() + timeout, std::move(send))) {
        co_return std::unexpected(timeout_error(timeout));
      }
    }
    if (raw || proxy_url) co_return raw;
    logger()->warn("[HyperClient] raw write failed, falling back to the plain HTTP/1 client: {}", raw.error().to_string());
  }
  http_client::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers = headers;
  request.body = std::string(body);
  request.http1_only = true;
  co_return co_await send_plain(request, timeout);
}

}  // namespace vevodaz::proxy::hyper_client
