#include "engine/proxy/server/browser_guard.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "engine/formats/json/writer.h"

namespace vevodaz::proxy {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // Scope ids ("fe80::1%eth0") are not address literals here.
  if (address.is_v6() && address.to_v6().scope_id() != 0) return std::nullopt;
  return address;
}

bool host_passes(std::string_view host_header, const std::optional<std::string>& client_host) {
  for (char c : host_header) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 || b > 126) && c != '\t') return false;
  }
  const std::string_view value = trim_ascii(host_header);
  if (value.empty()) return false;
  auto authority = boost::urls::parse_authority(value);
  if (!authority) return false;
  std::string_view host = strip_trailing_dots(strip_brackets(authority->encoded_host()));
  if (host.empty()) return false;
  const std::string lowered = lower_ascii(host);
  if (parse_ip(lowered)) return true;
  if (lowered == "localhost") return true;
  const std::string_view l = lowered;
  if (l.ends_with(".localhost") || l.ends_with(".local") || l.ends_with(".internal")) return true;
  if (client_host) {
    const std::string_view configured = strip_trailing_dots(strip_brackets(trim_ascii(*client_host)));
    if (iequals_ascii(configured, lowered)) return true;
  }
  return false;
}

}  // namespace

bool is_loopback_listener(std::string_view listen_address) {
  const std::string_view a = strip_brackets(trim_ascii(listen_address));
  if (iequals_ascii(a, "localhost")) return true;
  auto ip = parse_ip(a);
  if (!ip) return false;
  if (ip->is_v4()) return (ip->to_v4().to_uint() >> 24) == 127;
  const auto v6 = ip->to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) {
    return (boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  }
  return false;
}

std::optional<std::string_view> check_request(std::string_view path, const HeaderMap& headers,
                                              std::string_view listen_address,
                                              const std::optional<std::string>& client_host) {
  if (!path.starts_with("/claude-desktop/") && headers.contains("origin")) return kRejectWebPages;
  if (!is_loopback_listener(listen_address)) return std::nullopt;
  const auto host = headers.get("host");
  if (!host) return std::nullopt;
  if (!host_passes(*host, client_host)) return kRejectHost;
  return std::nullopt;
}

HttpResponse rejection_response(std::string_view reason) {
  boost::json::object error;
  error["type"] = "forbidden";
  error["message"] = std::string("Vevodaz local proxy: ") + std::string(reason);
  boost::json::object root;
  root["error"] = std::move(error);
  return HttpResponse::json(403, formats::json::write_compact(root).value_or("{}"));
}

}  // namespace vevodaz::proxy
