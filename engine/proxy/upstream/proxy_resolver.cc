#include "engine/proxy/upstream/proxy_resolver.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <fmt/format.h>

#include "engine/formats/url/url.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/upstream/http_client.h"

namespace vevodaz::proxy::http_client {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The value of the first of `names` that is set and not blank.
std::optional<std::string> first_set(const ProxyEnvironment& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    std::string_view value = trim(it->second);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<formats::url::Url> parse_with_http_fallback(std::string_view value) {
  auto url = formats::url::Url::parse(value);
  if (!url) url = formats::url::Url::parse(fmt::format("http://{}", value));
  if (!url) return std::nullopt;
  return std::move(*url);
}

std::optional<ip::address> parse_ip(std::string_view text) {
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool ip_excluded(const ip::address& host, std::string_view entry) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) {
    auto address = parse_ip(entry);
    return address && *address == host;
  }
  auto base = parse_ip(entry.substr(0, slash));
  if (!base) return false;
  unsigned bits = 0;
  for (char c : entry.substr(slash + 1)) {
    if (c < '0' || c > '9' || bits > 128) return false;
    bits = bits * 10 + unsigned(c - '0');
  }
  boost::system::error_code ec;
  if (base->is_v4() && host.is_v4() && bits <= 32) {
    auto net = ip::make_network_v4(base->to_v4(), static_cast<unsigned short>(bits));
    return ip::make_network_v4(host.to_v4(), static_cast<unsigned short>(bits)).network() == net.network();
  }
  if (base->is_v6() && host.is_v6() && bits <= 128) {
    auto net = ip::make_network_v6(base->to_v6(), static_cast<unsigned short>(bits));
    return ip::make_network_v6(host.to_v6(), static_cast<unsigned short>(bits)).network() == net.network();
  }
  return false;
}

}  // namespace

ProxyEnvironment environment_now() {
  ProxyEnvironment env;
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  return env;
}

std::optional<std::string> normalize_proxy_value(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  auto url = parse_with_http_fallback(value);
  if (!url || url->host_text().empty()) return std::nullopt;
  const std::string& scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") return std::nullopt;
  return url->href();
}

bool host_excluded(std::string_view host, const std::vector<std::string>& exceptions) {
  std::string name = lower_ascii(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  auto address = parse_ip(name);
  for (const auto& raw : exceptions) {
    std::string entry = lower_ascii(trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address) {
      if (ip_excluded(*address, entry)) return true;
      continue;
    }
    std::string_view e = entry;
    if (e.starts_with("*.")) e.remove_prefix(2);
    while (e.starts_with('.')) e.remove_prefix(1);
    while (e.ends_with('.')) e.remove_suffix(1);
    if (e.empty()) continue;
    if (name == e) return true;
    if (name.size() > e.size() && name.ends_with(e) && name[name.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

ProxySettings ProxySettings::read(const ProxyEnvironment& env, std::optional<platform::PlatformProxyEntries> platform) {
  ProxySettings s;
  auto normalized = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    // The first variable that holds a usable proxy URL decides; unusable ones are skipped.
    for (auto name : names) {
      auto it = env.find(name);
      if (it == env.end()) continue;
      if (auto url = normalize_proxy_value(it->second)) return url;
    }
    return std::nullopt;
  };
  s.env_http = normalized({"HTTP_PROXY", "http_proxy"});
  s.env_https = normalized({"HTTPS_PROXY", "https_proxy"});
  s.env_all = normalized({"ALL_PROXY", "all_proxy"});
  for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (auto it = env.find(std::string_view(name)); it != env.end() && !trim(it->second).empty()) {
      s.env_raw.emplace_back(trim(it->second));
    }
  }
  if (auto list = first_set(env, {"NO_PROXY", "no_proxy"})) s.env_no_proxy = split_list(*list);
  s.platform = std::move(platform);
  return s;
}

bool ProxySettings::points_at_listener(std::uint16_t listener_port) const {
  auto names_listener = [&](const std::optional<std::string>& value) {
    if (!value) return false;
    auto url = parse_with_http_fallback(trim(*value));
    if (!url || url->host_text().empty()) return false;
    return host_is_loopback(url->host_text()) && url->port() == listener_port;
  };
  for (const auto& value : env_raw) {
    if (names_listener(value)) return true;
  }
  return platform && (names_listener(platform->http_proxy) || names_listener(platform->https_proxy));
}

std::string ProxySettings::proxy_for(std::string_view url_text) const {
  auto url = formats::url::Url::parse(url_text);
  if (!url || url->host_text().empty()) return {};
  if (is_loopback_url(url_text)) return {};
  const bool https = url->scheme() == "https";
  const auto& scheme_proxy = https ? env_https : env_http;
  if (scheme_proxy || env_all) {
    if (host_excluded(url->host_text(), env_no_proxy)) return {};
    return scheme_proxy ? *scheme_proxy : *env_all;
  }
  if (!platform) return {};
  const auto& entry = https ? platform->https_proxy : platform->http_proxy;
  if (!entry) return {};
  auto normalized = normalize_proxy_value(*entry);
  if (!normalized || host_excluded(url->host_text(), platform->exceptions)) return {};
  return *normalized;
}

std::string ProxySettings::key() const {
  std::string k = fmt::format("http={}|https={}|all={}|no=", env_http.value_or(""), env_https.value_or(""),
                              env_all.value_or(""));
  for (const auto& e : env_no_proxy) k += e + ",";
  if (platform) {
    k += fmt::format("|p.http={}|p.https={}|p.ex=", platform->http_proxy.value_or(""),
                     platform->https_proxy.value_or(""));
    for (const auto& e : platform->exceptions) k += e + ",";
  }
  return k;
}

}  // namespace vevodaz::proxy::http_client
