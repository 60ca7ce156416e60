// The loopback self-check: one GET of our own proxy's "/health" through an HTTP client that follows
// the system proxy settings exactly as a tool's client would. The answer counts as ours only when
// it is a 2xx that echoes the random token the probe carried in "x-vevodaz-loopback-probe"; a
// system proxy that does not exempt loopback answers for someone else, or not at all.
//
//   std::optional<std::string> reason = co_await loopback_probe::hijack_reason("http://127.0.0.1:15721");
//   if (reason) log->warn("... {}", *reason);   // "请求失败: ..." or "返回的不是本地路由的响应（HTTP 200 OK）"
//
// A fresh libcurl easy handle per probe (never the shared clients, which always go direct to
// loopback), a total time-out of 5 seconds, the body never read. The transfer runs on the blocking
// pool, so the awaiting executor is never held up.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/platform/system_proxy.h"

namespace vevodaz::proxy::loopback_probe {

inline constexpr std::string_view kProbeHeader = "x-vevodaz-loopback-probe";

struct ProbeOptions {
  // Where the system proxy settings come from; the process's own when empty.
  std::shared_ptr<const platform::SystemProxy> system_proxy;
  std::chrono::milliseconds timeout{5000};
};

// None when `origin` + "/health" answered as this engine's proxy; otherwise the reason, for the
// log. A client that cannot be built (an unusable proxy setting) is logged at debug level and
// gives none: the check is skipped rather than guessed.
boost::asio::awaitable<std::optional<std::string>> hijack_reason(std::string origin, ProbeOptions options = {});

// The same, blocking the calling thread.
std::optional<std::string> hijack_reason_blocking(const std::string& origin, const ProbeOptions& options = {});

}  // namespace vevodaz::proxy::loopback_probe
