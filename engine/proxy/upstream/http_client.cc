/*
 * Sends HTTP requests over the transfers of curl_multi.h and follows redirects itself, so that
 * each hop gets its own proxy choice and its own decision on credential headers, method and body.
 * A Client is a handle on a shared, constant Config: get() finds or makes one per effective proxy
 * setting in a process-wide registry, direct() uses one that names no proxy. send() checks the
 * request, then loops over transfers under one deadline until an answer is the caller's to see,
 * and hands that answer over with its body still streaming. The loopback helpers decide which URLs
 * go without a proxy and which redirects are refused.
 */
#include "engine/proxy/upstream/http_client.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/formats/url/url.h"
#include "engine/platform/platform_proxy.h"
#include "engine/proxy/error.h"
#include "engine/proxy/upstream/curl_multi.h"
#include "engine/proxy/upstream/proxy_resolver.h"

namespace vevodaz::proxy::http_client {

// The defaults describe a direct client, which direct_config() relies on; get() clears `no_proxy`
// before it publishes an entry.
struct Client::Config {
  bool no_proxy = true;
  ProxySettings settings;
};

namespace {

namespace asio = boost::asio;
using formats::url::Url;

// Ten minutes, counted from the start of send() and shared by its redirect hops.
constexpr std::chrono::milliseconds kDefaultTimeout{600'000};
// Hops count from 0, so hop 10 is the eleventh request: ten redirects are followed and an eleventh
// is an error.
constexpr int kMaxRedirects = 10;

auto logger() { return log::get("proxy::http_client"); }

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Why a request cannot go out as given, or nothing. Names and values are not echoed beyond a
// valid name: a value may be a secret.
std::optional<std::string> refuse_request(const Request& request) {
  // These checks are what lets CurlTransfer::start take names and values as already checked.
  if (!is_token(request.method)) return "the request method is not a valid token";
  for (const auto& entry : request.headers.entries()) {
    if (!is_token(entry.name)) return "a header name is not a valid token";
    // The length 3 is given because a view made from the bare literal would end at its NUL and not
    // search for it.
    if (entry.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fmt::format("the value of header {} holds CR, LF or NUL", entry.name);
    }
  }
  return std::nullopt;
}

SendError plain_error(std::string text, std::string url) {
  SendError e;
  e.text = std::move(text);
  e.url = std::move(url);
  return e;
}

// Other 3xx answers, such as 300 and 304, go back to the caller as they are.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry a credential of the original origin.
bool is_sensitive(std::string_view name) {
  // The comparison is exact, so names are expected in lower case.
  return name == "authorization" || name == "x-api-key" || name == "x-goog-api-key" || name == "cookie" ||
         name.starts_with("proxy-");
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Client::Config> direct_config() {
  static const auto config = std::make_shared<const Client::Config>();
  return config;
}

}  // namespace

std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto base_uri = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base_uri || !ref) {
    // A Location that is already absolute but not RFC 3986 clean (spaces, non-ASCII) is read by
    // the browser rules.
    if (auto absolute = Url::parse(location)) return absolute->href();
    return std::nullopt;
  }
  boost::urls::url out;
  if (!boost::urls::resolve(*base_uri, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

// Gives the target of a redirect that leaves the host of `sent_url`, or nothing. Only hosts are
// compared: a change of port or scheme on the same host gives nothing, while a target that cannot
// be parsed or has no host counts as off the host.
std::optional<std::string> redirect_off_host(const std::string& sent_url, const ProxyResponse& answer) {
  if (!is_redirect(answer.status())) return std::nullopt;
  auto location = answer.headers().get("location");
  if (!location) return std::nullopt;
  auto target = resolve_location(sent_url, *location);
  if (!target) return std::nullopt;
  auto sent = Url::parse(sent_url);
  auto next = Url::parse(*target);
  if (next && !next->host_text().empty() && sent && next->host_text() == sent->host_text()) return std::nullopt;
  return target;
}

std::string SendError::describe() const { return describe_error_chain(text, sources); }

std::string Client::proxy_for(std::string_view url) const {
  if (config_->no_proxy) return {};
  return config_->settings.proxy_for(url);
}

bool Client::no_proxy() const { return config_->no_proxy; }

asio::awaitable<std::expected<ProxyResponse, SendError>> Client::send(Request request) const {
  // Copied before the first suspension: the caller's handle may be a temporary.
  const std::shared_ptr<const Config> config = config_;
  if (auto refusal = refuse_request(request)) co_return std::unexpected(plain_error(*refusal, request.url));
  auto executor = co_await asio::this_coro::executor;
  // A fixed point in time, so that a chain of redirects cannot extend the caller's limit.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout.value_or(kDefaultTimeout);

  std::string method = std::move(request.method);
  std::string url = std::move(request.url);
  HeaderMap headers = std::move(request.headers);
  // Moved, not copied: curl reads it in place until the transfer ends.
  auto body = std::make_shared<const std::string>(std::move(request.body));
  // Set at hop 0 only: `redirects_stay_on_host` compares with the first host, not with that of the
  // hop before.
  std::string first_host;

  for (int hop = 0;; ++hop) {
    auto parsed = Url::parse(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host_text().empty()) {
      co_return std::unexpected(plain_error(hop == 0 ? "the URL is not an absolute http(s) URL"
                                                     : "redirect to a URL that is not http(s)",
                                            url));
    }
    if (hop == 0) first_host = std::string(parsed->host_text());
    detail::TransferOptions options;
    options.method = method;
    options.url = parsed->href();
    // A pointer to the local map is enough because only start() reads it; the map may be changed
    // for the next hop afterwards.
    options.headers = &headers;
    options.body = body;
    // Asked again at each hop, since a redirect may lead to a URL with a different proxy choice.
    options.proxy = config->no_proxy ? std::string() : config->settings.proxy_for(options.url);
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts fractions, so 0.4 ms left becomes 0, and a deadline already past gives a
    // negative value. Either is raised to 1 ms, so that the transfer always gets a positive limit.
    if (options.timeout.count() <= 0) options.timeout = std::chrono::milliseconds(1);
    options.http1_only = request.http1_only;

    auto transfer = detail::CurlTransfer::start(executor, std::move(options));
    auto head = co_await transfer->head();
    if (!head) co_return std::unexpected(std::move(head.error()));

    auto location = head->headers.get("location");
    if (!is_redirect(head->status) || !location) {
      // The response takes over the body, which keeps the transfer running after this coroutine
      // has returned.
      co_return ProxyResponse::pooled(head->status, std::move(head->headers), transfer->body());
    }
    auto next_text = resolve_location(parsed->href(), *location);
    if (!next_text) {
      // An unreadable Location is the caller's to see, not a failure.
      co_return ProxyResponse::pooled(head->status, std::move(head->headers), transfer->body());
    }
    if (request.redirects_stay_on_host) {
      auto next = Url::parse(*next_text);
      // A redirect off the host is not an error here: the caller gets the redirect answer itself,
      // with its headers and body.
      if (!next || next->host_text() != first_host) {
        co_return ProxyResponse::pooled(head->status, std::move(head->headers), transfer->body());
      }
    }
    // The redirect's own body is not read. This must stay below the returns above, which still
    // hand that body to the caller.
    transfer->abandon();
    if (hop == kMaxRedirects) co_return std::unexpected(plain_error("too many redirects", url));
    auto next = Url::parse(*next_text);
    if (!next || (next->scheme() != "http" && next->scheme() != "https") || next->host_text().empty()) {
      co_return std::unexpected(plain_error("redirect to a URL that is not http(s)", url));
    }
    // Following such a redirect would send the request back into this proxy. The default port
    // counts too, so a URL without a port is compared as well.
    if (is_loopback_url(next->href()) && next->port_or_default() == proxy_port()) {
      co_return std::unexpected(plain_error("redirect to the local proxy's own port refused", url));
    }
    const bool downgrade = parsed->scheme() == "https" && next->scheme() == "http";
    // Stripped headers stay gone for the rest of the chain: going from origin A to B and back to
    // A, the third request carries no authorization.
    if (downgrade || !formats::url::same_origin(*parsed, *next)) {
      HeaderMap kept;
      for (const auto& entry : headers.entries()) {
        if (!is_sensitive(entry.name)) kept.append(entry.name, entry.value);
      }
      headers = std::move(kept);
    }
    // 307 and 308 skip this block and repeat the method and body unchanged.
    if (head->status == 301 || head->status == 302 || head->status == 303) {
      if (method != "HEAD") method = "GET";
      // A new buffer replaces the pointer, as the old one may still be read by the transfer just
      // ended. The headers that described the old body go with it.
      body = std::make_shared<const std::string>();
      for (auto name : {"content-type", "content-length", "content-encoding", "transfer-encoding"}) {
        headers.remove(name);
      }
    }
    url = next->href();
  }
}

Client get() { return get(platform::PlatformProxySource::system()); }

Client get(std::shared_ptr<const platform::PlatformProxySource> source) {
  auto log = logger();
  // Every pooled request takes this path (no shared client is ever installed): worth one warning
  // per process, not one per request.
  static std::atomic<bool> warned{false};
  // The plain load spares later calls a write to the shared flag; the exchange lets just one of
  // several racing threads log the warning. Relaxed order is enough because the flag guards no
  // other data.
  if (!warned.load(std::memory_order_relaxed) && !warned.exchange(true, std::memory_order_relaxed)) {
    log->warn("[GlobalProxy] [GP-004] Client not initialized, using fallback");
  } else {
    log->debug("[GlobalProxy] [GP-004] Client not initialized, using fallback");
  }
  // Read anew on each call, so a changed proxy setting takes effect with the next get(). A null
  // source leaves only the environment.
  auto settings = ProxySettings::read(environment_now(), source ? source->current() : std::nullopt);
  if (settings.points_at_listener(proxy_port())) {
    log->warn("[GlobalProxy] System proxy points to localhost, bypassing to avoid recursion");
    return Client(direct_config());
  }
  log->debug("[GlobalProxy] Following system proxy (no explicit proxy configured)");
  // One client per effective setting, so that keep-alive connections are shared by its users.
  static std::map<std::string, std::shared_ptr<const Client::Config>> registry;
  // Taken before `settings` is moved into the new entry below.
  std::string key = settings.key();
  std::lock_guard lock(registry_mutex());
  // Entries are never removed, so the map grows by one for each distinct key. Lookup and filling
  // share one lock, so two callers with the same key get the same Config.
  auto& slot = registry[key];
  if (!slot) {
    auto config = std::make_shared<Client::Config>();
    config->no_proxy = false;
    config->settings = std::move(settings);
    slot = std::move(config);
  }
  return Client(slot);
}

Client get_for_url(std::string_view url) { return is_loopback_url(url) ? direct() : get(); }

Client direct() { return Client(direct_config()); }

bool host_is_loopback(std::string_view host) {
  std::string_view h = host;
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (iequals_ascii(h, "localhost")) return true;
  // 10 is the length of ".localhost": "api.localhost" matches, "mylocalhost" does not.
  if (h.size() >= 10 && iequals_ascii(h.substr(h.size() - 10), ".localhost")) return true;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  boost::system::error_code ec;
  // Parses address literals only and looks no name up; any other name ends in the error branch.
  auto address = asio::ip::make_address(std::string(h), ec);
  if (ec) return false;
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

bool is_loopback_url(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->host()) return false;
  const auto& host = *parsed->host();
  switch (host.kind) {
    case formats::url::Host::Kind::kIpv4:
      return (host.ipv4 >> 24) == 127;
    case formats::url::Host::Kind::kIpv6: {
      const auto& p = host.ipv6;
      const bool leading_zero = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
      if (leading_zero && p[5] == 0 && p[6] == 0 && p[7] == 1) return true;
      return leading_zero && p[5] == 0xffff && (p[6] >> 8) == 127;
    }
    case formats::url::Host::Kind::kDomain:
    case formats::url::Host::Kind::kOpaque:
      return host_is_loopback(host.text);
    case formats::url::Host::Kind::kEmpty:
      break;
  }
  return false;
}

std::optional<std::string> get_current_proxy_url() { return std::nullopt; }

std::string mask_url(std::string_view url) {
  if (auto parsed = Url::parse(url)) {
    std::string out = parsed->scheme() + "://";
    out += parsed->host() && !parsed->host_text().empty() ? parsed->host_text() : "?";
    if (auto port = parsed->port()) out += fmt::format(":{}", *port);
    return out;
  }
  if (url.size() <= 20) return std::string(url);
  // url[20] exists, as shorter text has returned already. If a three-byte character starts at byte
  // 19, url[20] is a continuation byte and the cut moves back to 19, leaving the character out
  // whole.
  std::size_t cut = 20;
  // Back off to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...", url.substr(0, cut));
}

}  // namespace vevodaz::proxy::http_client
