/*
 * Builds the shared proxy state, replaces its configuration, reports its status and counts running
 * requests. Creation wires the parts in order of need: database and clock first, then the
 * snapshots, then the router that uses them. Afterwards copies of the state work on the same
 * records through shared pointers. A request's guard raises the counters in the status record and
 * lowers the active one when released, and a status report starts from a copy of that record.
 */
#include "engine/proxy/state.h"

#include <limits>

#include "engine/proxy/resilience/failover_switch.h"
#include "engine/proxy/resilience/provider_router.h"
#include "engine/proxy/tool_snapshot.h"
#include "engine/proxy/codex_chat/history.h"
#include "engine/proxy/claude_gemini/shadow.h"
#include "engine/core/blocking.h"
#include "engine/database/batch_writer.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/usage/request_log.h"
#include "engine/proxy/usage/events.h"
#include "engine/proxy/usage/logger.h"

namespace vevodaz::proxy {
namespace {

// At the largest value the counter stays put instead of wrapping to 0.
void saturating_increment(std::uint64_t& v) {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

}  // namespace

ProxyState ProxyState::create(ProxyConfig config, std::shared_ptr<database::Database> db,
                              std::shared_ptr<AppHandle> app_handle, const Clock* clock) {
  ProxyState s;
  // `db` is empty after this move, so everything below has to use `s.db`.
  s.db = std::move(db);
  s.config = std::make_shared<Guarded<ProxyConfig>>(std::move(config));
  s.status = std::make_shared<Guarded<ProxyStatus>>();
  s.start_time = std::make_shared<Guarded<std::optional<std::chrono::steady_clock::time_point>>>();
  s.current_providers = std::make_shared<Guarded<CurrentProviders>>();
  s.app_handle = std::move(app_handle);
  // A null clock selects the system clock. This must precede the router and the logger, which are
  // given `s.clock`.
  s.clock = clock ? clock : &Clock::system();
  s.snapshots = std::make_shared<ToolSnapshots>(s.db);
  ProviderRouterOptions router_options;
  router_options.clock = s.clock;
  router_options.snapshots = s.snapshots;
  s.provider_router = std::make_shared<ProviderRouter>(s.db, std::move(router_options));
  s.failover_manager = std::make_shared<FailoverSwitchManager>();
  s.usage_logging = std::make_shared<std::atomic<bool>>(s.config->get().enable_logging);
  if (s.db) {
    auto notifier = std::make_shared<usage::LogRecordedNotifier>(s.app_handle, forwarder::Timer::system(),
                                                                 blocking_pool().get_executor());
    s.request_log = std::make_shared<usage::UsageLogger>(s.db, std::move(notifier), s.clock);
  } else {
    s.request_log = std::make_shared<usage::NoRequestLog>();
  }
  s.codex_chat_history = std::make_shared<providers::codex_chat_history::CodexChatHistoryStore>();
  s.gemini_shadow = std::make_shared<providers::GeminiShadowStore>();
  return s;
}

void ProxyState::set_config(const ProxyConfig& value) const {
  // Both under the configuration's lock, so racing calls leave the flag matching the record.
  config->with([&](ProxyConfig& current) {
    current = value;
    usage_logging->store(value.enable_logging, std::memory_order_release);
  });
}

// The locks are taken one after another, so a change made in between can show in one part of the
// report and not in another.
ProxyStatus ProxyState::status_snapshot() const {
  ProxyStatus copy = status->get();
  if (auto started = start_time->get()) {
    const auto elapsed = clock->steady_now() - *started;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // Seconds are truncated, so 59.9 reports 59; a negative span reports 0 rather than a huge
    // unsigned number.
    copy.uptime_seconds = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  }
  copy.active_targets.clear();
  current_providers->with([&](const CurrentProviders& map) {
    for (const auto& [app, provider] : map) {
      // The map holds (id, name), while the target takes the name first, so `second` comes before
      // `first`.
      copy.active_targets.push_back(ActiveTarget{app, provider.second, provider.first});
    }
  });
  if (db) copy.write_queue_waits = db->batch_writer().waits();
  return copy;
}

ActiveConnectionGuard ActiveConnectionGuard::begin(std::shared_ptr<Guarded<ProxyStatus>> status,
                                                   std::string last_request_at) {
  status->with([&](ProxyStatus& s) {
    saturating_increment(s.active_connections);
    saturating_increment(s.total_requests);
    s.last_request_at = std::move(last_request_at);
  });
  // The pointer is moved into the guard only after its last use here. From then on the guard owes
  // exactly one decrement.
  return ActiveConnectionGuard(std::move(status));
}

ActiveConnectionGuard& ActiveConnectionGuard::operator=(ActiveConnectionGuard&& other) noexcept {
  // Without this check a self-move would release the guard's own request while it is still
  // running.
  if (this != &other) {
    release();
    status_ = std::move(other.status_);
  }
  return *this;
}

void ActiveConnectionGuard::release() {
  // Emptying `status_` first makes a second call find null and do nothing, so a request is never
  // subtracted twice.
  if (auto status = std::exchange(status_, nullptr)) {
    status->with([](ProxyStatus& s) {
      if (s.active_connections > 0) --s.active_connections;
    });
  }
}

}  // namespace vevodaz::proxy
