// SystemProxy: the proxy settings that every HTTP client on this machine is asked to follow, for a
// client that must go exactly where an ordinary client would (the loopback self-check, which looks
// for a system proxy that takes loopback traffic away).
//
//   SystemProxySettings now = platform::SystemProxy::system()->current();
//   if (now.http_proxy) ... requests to http targets go through *now.http_proxy ...
//
//   auto fake = std::make_shared<platform::FakeSystemProxy>();   // tests
//   fake->set({.http_proxy = "http://127.0.0.1:8080"});
//
// On Linux the proxy environment variables are the system setting: HTTP_PROXY/http_proxy,
// HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy and NO_PROXY/no_proxy (upper case first, blank
// values count as unset). Where the environment names no proxy, the platform's own entries
// (`PlatformProxySource`) fill in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vevodaz::platform {

struct SystemProxySettings {
  std::optional<std::string> http_proxy;   // for http targets, as written
  std::optional<std::string> https_proxy;  // for https targets, as written
  std::optional<std::string> all_proxy;    // for any target the two above leave out
  std::vector<std::string> no_proxy;       // hosts, domains and addresses reached directly

  friend bool operator==(const SystemProxySettings&, const SystemProxySettings&) = default;
};

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // The settings in force now. Thread-safe.
  virtual SystemProxySettings current() const = 0;

  // This process's source (the environment, then the platform); lives for the whole process.
  static std::shared_ptr<const SystemProxy> system();
};

// Reads the settings out of environment-variable values (`lookup(name)`: the value, or none when
// unset). The system source is this over the process environment.
SystemProxySettings settings_from_environment(
    const std::function<std::optional<std::string>(const char* name)>& lookup);

// A source whose settings the test sets.
class FakeSystemProxy final : public SystemProxy {
 public:
  void set(SystemProxySettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }
  SystemProxySettings current() const override {
    std::lock_guard lock(mutex_);
    return settings_;
  }

 private:
  mutable std::mutex mutex_;
  SystemProxySettings settings_;  // guarded by mutex_
};

}  // namespace vevodaz::platform
