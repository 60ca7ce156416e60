/*
 * Finds out whether a client that follows the system proxy settings can still reach the local
 * proxy, and warns when it cannot. spawn_loopback_check filters by tool and hands the work to the
 * proxy service; the coroutine then leaves at the first step that gives it nothing to report.
 */
#include "engine/mode/controller/loopback_check.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "engine/core/log.h"
#include "engine/mode/controller/controller.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/services/proxy/proxy_service.h"

namespace vevodaz::mode::controller {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("mode::controller");
  return l;
}

}  // namespace

bool checks_loopback(AppType app) { return app == AppType::Codex || app == AppType::GrokBuild; }

boost::asio::awaitable<void> run_loopback_check(std::shared_ptr<services::proxy::ProxyService> proxy, AppType app,
                                                bool announce, proxy::loopback_probe::ProbeOptions options) {
  auto urls = co_await proxy->build_proxy_urls();
  if (!urls) co_return;
  const std::string origin = urls->first;
  // An origin on another address, such as a LAN host, is not probed at all.
  if (!vevodaz::proxy::http_client::is_loopback_url(origin)) co_return;
  const std::optional<std::string> reason = co_await vevodaz::proxy::loopback_probe::hijack_reason(origin, options);
  // No reason means the probe came back to this proxy.
  if (!reason) co_return;
  logger()->warn("[MODE] {} 的本地路由 {} 按系统代理访问回不到 Vevodaz（{}），客户端的请求可能被系统代理接走", as_str(app),
                 origin, *reason);
  if (!announce) co_return;
  boost::json::object payload;
  payload["appType"] = as_str(app);
  payload["origin"] = origin;
  proxy->emit(kLoopbackHijackedEvent, std::move(payload));
}

void spawn_loopback_check(const boost::asio::any_io_executor& executor, const AppState& state, AppType app,
                          bool announce) {
  // The task receives its own shared pointer to the service, so the service lives at least as long
  // as the check.
  if (!checks_loopback(app) || !state.proxy) return;
  // A task of the proxy service, so that the engine's shutdown cancels it and waits for it.
  state.proxy->spawn_task(executor, run_loopback_check(state.proxy, app, announce, {}));
}

}  // namespace vevodaz::mode::controller
