// PlatformProxySource: the operating system's own proxy settings, apart from the proxy environment
// variables that the HTTP clients read themselves.
//
//   auto source = platform::PlatformProxySource::system();   // what this machine says
//   if (auto entries = source->current()) use(entries->https_proxy);
//
//   auto fake = std::make_shared<platform::FakePlatformProxySource>();   // tests
//   fake->set({.http_proxy = "http://127.0.0.1:8080"});
//
// On macOS these are the HTTP and HTTPS entries and the exceptions list of the system proxy
// configuration. On Linux the proxy environment variables are the system setting, so the system
// source always reports none.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vevodaz::platform {

struct PlatformProxyEntries {
  std::optional<std::string> http_proxy;   // proxy URL for http targets ("http://host:port")
  std::optional<std::string> https_proxy;  // proxy URL for https targets
  std::vector<std::string> exceptions;     // hosts and domains reached directly (NO_PROXY's rules)

  friend bool operator==(const PlatformProxyEntries&, const PlatformProxyEntries&) = default;
};

class PlatformProxySource {
 public:
  virtual ~PlatformProxySource() = default;
  // The entries in force now, or none when the platform sets no proxy. Thread-safe.
  virtual std::optional<PlatformProxyEntries> current() const = 0;

  // The process's source for this platform; lives for the whole process.
  static std::shared_ptr<const PlatformProxySource> system();
};

// A source whose entries the test sets.
class FakePlatformProxySource final : public PlatformProxySource {
 public:
  void set(std::optional<PlatformProxyEntries> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }
  std::optional<PlatformProxyEntries> current() const override {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PlatformProxyEntries> entries_;  // guarded by mutex_
};

}  // namespace vevodaz::platform
