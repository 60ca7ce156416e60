/*
 * Runs one failover switch as a coroutine that claims its key in a shared set for as long as it
 * runs. `try_switch` takes the key under the mutex, checks tool name, mode and handle, then
 * records the route and last tells the tray and the front end. A check that fails ends the call
 * with false before the later steps have any effect. `is_pending` and `pending_count` read the
 * same set, so their answers may be out of date once the lock is released.
 */
#include "engine/proxy/resilience/failover_switch.h"

#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/mode/current.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::failover_switch");
  return l;
}

}  // namespace

FailoverSwitchManager::FailoverSwitchManager(ProxyModeCheck in_proxy_mode)
    : in_proxy_mode_(in_proxy_mode ? std::move(in_proxy_mode)
                                   : ProxyModeCheck([](AppType app) { return mode::current::is_proxy(app); })) {}

bool FailoverSwitchManager::is_pending(std::string_view app_type, std::string_view provider_id) const {
  const std::string key = fmt::format("{}:{}", app_type, provider_id);
  std::lock_guard lock(mutex_);
  return pending_.contains(key);
}

std::size_t FailoverSwitchManager::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

asio::awaitable<Result<bool>> FailoverSwitchManager::try_switch(std::shared_ptr<AppHandle> app_handle,
                                                                std::string app_type, std::string provider_id,
                                                                std::string provider_name) {
  const std::string key = fmt::format("{}:{}", app_type, provider_id);
  {
    std::lock_guard lock(mutex_);
    // One locked insert both tests and claims the key, so of two simultaneous calls just one goes
    // on. The other returns before the guard below exists and so cannot remove the winner's key.
    if (!pending_.insert(key).second) {
      logger()->debug("[Failover] 切换已在进行中，跳过: {} -> {}", app_type, provider_id);
      co_return false;
    }
  }
  // The key leaves the set on every way out, a cancelled or failed switch included.
  struct PendingKey {
    FailoverSwitchManager* self;
    // A reference is enough: `key` is declared before `pending` and is therefore destroyed after
    // it.
    const std::string& key;
    ~PendingKey() {
      std::lock_guard lock(self->mutex_);
      self->pending_.erase(key);
    }
  } pending{this, key};

  auto app = parse_app_type(app_type);
  if (!app) co_return false;
  if (!in_proxy_mode_(*app)) {
    logger()->debug("[Failover] {} 不在路由模式，跳过切换", app_type);
    co_return false;
  }
  logger()->info("[FO-001] 切换: {} → {}", app_type, provider_name);
  if (!app_handle) co_return false;

  // Without the engine state the route stays; the front end still learns who answered.
  bool switched = false;
  if (app_handle->has_engine_state()) {
    auto recorded = co_await app_handle->record_failover_route(*app, provider_id);
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
    // A declined switch ends here, so neither the tray nor the event reports a route that did not
    // change.
    if (!*recorded) co_return false;
    switched = true;
    app_handle->refresh_tray_menu();
  }
  boost::json::object payload;
  payload["appType"] = app_type;
  payload["providerId"] = provider_id;
  payload["source"] = "failover";
  if (auto sent = app_handle->emit("provider-switched", payload); !sent) {
    logger()->error("[Failover] 发射事件失败: {}", sent.error());
  }
  co_return switched;
}

}  // namespace vevodaz::proxy
