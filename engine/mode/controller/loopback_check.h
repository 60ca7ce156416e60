// The loopback check after Codex or Grok Build entered proxy mode: one probe of the proxy's own
// "/health" through the system proxy settings (proxy::loopback_probe). A foreign answer or none is
// logged as a warning and, when announced, sent to the front end as "proxy-loopback-hijacked"
// {"appType", "origin"}. Nothing reaches the enter that started it: it has already succeeded.
//
//   spawn_loopback_check(executor, state, AppType::Codex, true);   // controller.h: a task of the proxy service
//   co_await run_loopback_check(state.proxy, AppType::Codex, true, options);   // the task itself
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_type.h"
#include "engine/proxy/upstream/loopback_probe.h"

namespace vevodaz::services::proxy {
class ProxyService;
}

namespace vevodaz::mode::controller {

inline constexpr std::string_view kLoopbackHijackedEvent = "proxy-loopback-hijacked";

// Whether entering `app` starts a loopback check: codex and grokbuild only.
bool checks_loopback(AppType app);

// The check's task: the proxy URLs (none: the task ends), a loopback origin only, the probe, the
// warning and the event.
[[nodiscard]] boost::asio::awaitable<void> run_loopback_check(std::shared_ptr<services::proxy::ProxyService> proxy,
                                                              AppType app, bool announce,
                                                              proxy::loopback_probe::ProbeOptions options);

}  // namespace vevodaz::mode::controller
