// The shared HTTP clients: pooled connections driven by the caller's io_context, following the
// system proxy settings but never back into our own listener, and the URL helpers that go with them.
//
//   http_client::Request req;
//   req.method = "POST";
//   req.url = upstream_url;
//   req.headers = outbound;                       // names as given, repeated names in order
//   req.body = std::move(body);
//   auto answer = co_await http_client::get_for_url(req.url).send(std::move(req));
//   if (!answer) return map_send_error(answer.error());
//   // answer->status(), answer->headers() are the final head; the body streams on demand.
//
//   log->debug("target={}", http_client::mask_url(url));   // "https://api.example.com"
//
// What a request gets and never gets: no Expect, no Content-Type, User-Agent or Accept-Encoding of
// its own ("accept: */*" only when the caller sent no Accept), no decoding of the body, http and
// https only. The proxy is chosen by us for every hop and always set explicitly: the environment
// (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case forms, NO_PROXY) read at `get`, then the
// platform's proxy entries; loopback targets always go direct; a setting that points at our own
// listener port on loopback turns every proxy off ("[GlobalProxy] System proxy points to localhost,
// bypassing to avoid recursion"). HTTP, HTTPS and SOCKS5 proxies work. Trusted roots are
// $SSL_CERT_FILE / $SSL_CERT_DIR when either is set, else the system bundle; nothing turns
// verification off.
//
// Redirects are followed here, at most 10: 301, 302 and 303 become GET (HEAD stays HEAD) without a
// body; 307 and 308 keep both. authorization, x-api-key, x-goog-api-key, cookie and proxy-* headers
// are dropped when a hop changes origin or goes from https to http; a hop to another scheme than
// http(s), or to our own listener port on loopback, fails. A header name that is not a token, or a
// value holding CR, LF or NUL, is never sent: the request fails before any byte goes out.
//
// Transfers of one io_context share one connection pool and run on one strand of it; the body of
// an answer is read on demand: a reader that stops reading pauses the transfer, so no answer keeps
// more than a chunk or two queued. Dropping the awaiting coroutine (cancellation) or the response
// ends the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/forwarder/proxy_port.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::platform {
class PlatformProxySource;
}  // namespace vevodaz::platform

namespace vevodaz::proxy::http_client {

struct Request {
  std::string method = "GET";  // any token; HEAD reads no body
  std::string url;             // absolute http(s) URL
  HeaderMap headers;           // sent in this order; a Content-Length here is ignored (the body's own is sent)
  std::string body;            // sent for every method but GET and HEAD without a body
  // The whole exchange, head and body; nullopt: the client's 600 s.
  std::optional<std::chrono::milliseconds> timeout;
  // Speak HTTP/1.1 only (no HTTP/2 through ALPN).
  bool http1_only = false;
  // Follow redirects only while they stay on the host of `url`: a redirect to another host ends the
  // exchange with that 3xx answer as received, and nothing is sent to the other host.
  bool redirects_stay_on_host = false;
};

// A failed send: no final head arrived. `text` and `sources` form the cause chain (the client
// library's text first, then its detail); neither holds the URL, which is kept apart in `url`.
struct SendError {
  bool timeout = false;  // the request's time ran out (also while connecting)
  bool connect = false;  // resolving, connecting, the proxy tunnel or the TLS handshake failed
  std::string text;
  std::vector<std::string> sources;
  std::string url;  // the URL of the hop that failed

  // `describe_error_chain` of text and sources.
  std::string describe() const;
};

class Client {
 public:
  // Sends and resumes with the final head (1xx heads are skipped, redirects followed), or the
  // failure. The transfer runs on the io_context of the awaiting coroutine. Cancelling the await
  // ends the transfer.
  boost::asio::awaitable<std::expected<ProxyResponse, SendError>> send(Request request) const;

  // The proxy this client would use for `url` ("" for direct), as curl is told; for logs and tests.
  std::string proxy_for(std::string_view url) const;
  // Whether this client was built with every proxy turned off.
  bool no_proxy() const;

  struct Config;
  explicit Client(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

 private:
  std::shared_ptr<const Config> config_;
};

// The client for non-loopback targets: reads the proxy environment now, logs
// "[GlobalProxy] [GP-004] Client not initialized, using fallback" (a warning the first time in the
// process, at debug level after that), and returns the process's client
// for that effective setting (clients with the same setting share their connections). Never fails.
Client get();
// The same, with the platform's proxy entries taken from `source` (tests pass a fake).
Client get(std::shared_ptr<const platform::PlatformProxySource> source);
// The direct client (no proxy of any kind) for loopback URLs, `get()` for the rest.
Client get_for_url(std::string_view url);
// The client without any proxy, whatever the target.
Client direct();

// True for http(s) URLs whose host is in 127.0.0.0/8, ::1, an IPv4-mapped 127.x address,
// localhost or a name under ".localhost" (trailing dots ignored); false for text that is no URL.
bool is_loopback_url(std::string_view url);
// Module-internal rule on a bare host text, exposed for tests: "localhost", "*.localhost",
// 127.x, ::1 (brackets allowed); IPv4-mapped forms are not loopback here.
bool host_is_loopback(std::string_view host);
// The absolute URL a Location header points to, resolved against the URL it answered (RFC 3986;
// an absolute Location that is not RFC 3986 clean is read by the browser rules); none when
// unreadable.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location);
// Where a redirect that `Request::redirects_stay_on_host` left unfollowed points: for a 3xx answer
// with a readable Location whose resolved URL has no host or another host than `sent_url`, that
// URL; none for every other answer.
std::optional<std::string> redirect_off_host(const std::string& sent_url, const ProxyResponse& answer);
// The explicitly installed proxy URL; nothing installs one, so always empty.
std::optional<std::string> get_current_proxy_url();
// A URL as logs may show it: scheme "://" host [":" explicit non-default port]; text that is no URL:
// itself up to 20 bytes, else its first 20 bytes (not splitting a UTF-8 character) and "...".
std::string mask_url(std::string_view url);

}  // namespace vevodaz::proxy::http_client
