#include "desktop/app_config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "desktop/embedded_assets.h"

namespace vevodaz::desktop {

std::string_view bundle_id() { return VANTREL_BUNDLE_ID; }
std::string_view signin_host() { return VANTREL_SIGNIN_HOST; }
std::string_view console_host() { return VANTREL_CONSOLE_HOST; }
std::string_view web_host() { return VANTREL_WEB_HOST; }
std::string_view configured_opener() { return VANTREL_OPENER; }

std::optional<std::vector<std::string>> parse_loopback_ports(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string_view> seen;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // a trailing comma
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (key != "8080" && key != "3010" && key != "3001") return std::nullopt;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return std::nullopt;
    seen.push_back(key);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() || port == 0 || port > 65535)
      return std::nullopt;
    out.push_back(fmt::format("127.0.0.1:{}:127.0.0.1:{}", key, port));
  }
  return out;
}

std::vector<std::string> loopback_connect_to() {
#ifdef VANTREL_LOOPBACK_FAKES
  const char* text = std::getenv("VANTREL_TEST_LOOPBACK_PORTS");
  if (!text) return {};
  auto parsed = parse_loopback_ports(text);
  if (!parsed) {
    std::fputs("vantrel: VANTREL_TEST_LOOPBACK_PORTS is malformed and was ignored\n", stderr);
    return {};
  }
  return *parsed;
#else
  return {};
#endif
}

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  const std::string console = fmt::format("https://{}", console_host());
  std::string script_src = "'self'";
  for (const auto& h : script_hashes) script_src += " " + h;
  return fmt::format(
      "default-src 'self'; "
      "img-src 'self' data: blob: https://{0}/vrnq-images/ {1}/vrnq-images/ {1}/vrnq-videos/; "
      "media-src 'self' {1}/vrnq-images/ {1}/vrnq-videos/; "
      "style-src 'self' 'unsafe-inline'; "
      "script-src {2}; "
      "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:5173 https:",
      web_host(), console, script_src);
}

AppContext build_app_context() { return AppContext{content_security_policy(assets::script_hashes())}; }

}  // namespace vevodaz::desktop
