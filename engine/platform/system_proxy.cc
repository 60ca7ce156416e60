/*
 * Builds the proxy settings from environment variables first and the platform's entries second.
 * Each call to current() reads the environment anew through settings_from_environment, which takes
 * its lookup as a parameter so that the same parsing can run over other sources of values. The
 * platform is asked only when the environment yields no proxy at all.
 */
#include "engine/platform/system_proxy.h"

#include <cstdlib>
#include <string_view>

#include "engine/platform/platform_proxy.h"

namespace vevodaz::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> first_set(const std::function<std::optional<std::string>(const char*)>& lookup,
                                     const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto value = lookup(name)) {
      auto trimmed = trim(*value);
      // A blank upper-case value does not end the search, so the lower-case name is still tried.
      // The copy is needed because trimmed points into value, which dies with this iteration.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

class EnvironmentSystemProxy final : public SystemProxy {
 public:
  SystemProxySettings current() const override {
    SystemProxySettings settings = settings_from_environment([](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    });
    // NO_PROXY alone does not count as naming a proxy: its items stay, and the platform's
    // exceptions are added after them.
    if (settings.http_proxy || settings.https_proxy || settings.all_proxy) return settings;
    if (auto entries = PlatformProxySource::system()->current()) {
      settings.http_proxy = entries->http_proxy;
      settings.https_proxy = entries->https_proxy;
      settings.no_proxy.insert(settings.no_proxy.end(), entries->exceptions.begin(), entries->exceptions.end());
    }
    return settings;
  }
};

}  // namespace

SystemProxySettings settings_from_environment(
    const std::function<std::optional<std::string>(const char* name)>& lookup) {
  SystemProxySettings settings;
  settings.http_proxy = first_set(lookup, "HTTP_PROXY", "http_proxy");
  settings.https_proxy = first_set(lookup, "HTTPS_PROXY", "https_proxy");
  settings.all_proxy = first_set(lookup, "ALL_PROXY", "all_proxy");
  if (auto list = first_set(lookup, "NO_PROXY", "no_proxy")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without a further comma, substr takes all that remains. "a, ,b" gives "a" and "b"; the
      // blank item is dropped.
      const auto item = trim(rest.substr(0, comma));
      if (!item.empty()) settings.no_proxy.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return settings;
}

std::shared_ptr<const SystemProxy> SystemProxy::system() {
  static const auto source = std::make_shared<const EnvironmentSystemProxy>();
  return source;
}

}  // namespace vevodaz::platform
