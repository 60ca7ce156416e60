// ProxyState: the state the proxy's router, every handler, the forwarder and response processing
// share, as one bundle of shared handles; copying it is cheap and shares everything.
//
//   ProxyConfig config = state.config->get();                  // a copy, under its lock
//   state.current_providers->with([&](auto& map) { map["claude"] = {id, name}; });
//   auto guard = ActiveConnectionGuard::begin(state.status, rfc3339_utc(now));   // one request
//
// Each shared field has its own lock, held only while a value is copied in or out: never across an
// await, never two at once. The lock of `status` is a plain mutex, so a request's guard lowers its
// count from whatever thread drops it, with or without an async runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/clock.h"
#include "engine/proxy/app_handle.h"
#include "engine/proxy/server/types.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::proxy {

class ProviderRouter;
class FailoverSwitchManager;
class ToolSnapshots;
namespace usage {
class RequestLog;
}
namespace providers::codex_chat_history {
class CodexChatHistoryStore;
}
namespace providers {
class GeminiShadowStore;
}

// A value behind its own mutex. `get` copies it out; `with` runs `f` on it under the lock (`f`
// must not block or await).
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// Tool text name -> (provider id, provider name).
using CurrentProviders = std::map<std::string, std::pair<std::string, std::string>>;

struct ProxyState {
  // The engine database.
  std::shared_ptr<database::Database> db;
  // A copy of the server's configuration, replaceable at run time; the browser guard reads the
  // listen address from it on every request.
  std::shared_ptr<Guarded<ProxyConfig>> config;
  // The live status record.
  std::shared_ptr<Guarded<ProxyStatus>> status;
  // When the last start succeeded; absent while stopped.
  std::shared_ptr<Guarded<std::optional<std::chrono::steady_clock::time_point>>> start_time;
  // The provider each tool is routed to.
  std::shared_ptr<Guarded<CurrentProviders>> current_providers;
  // The desktop application, when the proxy's creator has one.
  std::shared_ptr<AppHandle> app_handle;
  // Each tool's configuration as its requests read it (tool_snapshot.h), kept in memory until
  // something it is read from changes; the router reads its queue and breaker thresholds from it.
  // Null: every request reads its configuration from the database.
  std::shared_ptr<ToolSnapshots> snapshots;
  // Provider chains, circuit breakers and health rows (resilience/provider_router.h); one per server, so
  // breakers start closed after every server start.
  std::shared_ptr<ProviderRouter> provider_router;
  // The automatic route switch after a failover (resilience/failover_switch.h).
  std::shared_ptr<FailoverSwitchManager> failover_manager;
  // The request-logging switch of `config`, kept apart as a lock-free flag so that the usage hooks
  // read the user's choice without ever waiting on, or guessing around, the configuration lock.
  // `set_config` writes both.
  std::shared_ptr<std::atomic<bool>> usage_logging;
  // Where request-log rows go (usage/request_log.h): the priced request log over `db`
  // (usage/logger.h), or rows dropped when the state has no database.
  std::shared_ptr<usage::RequestLog> request_log;
  // The tool calls of Codex answers built from Chat Completions answers, replayed into later
  // requests of the same conversation (codex_chat/history.h); empty at creation, in
  // memory only. Its own reader-writer lock is held for one lookup or one insert at a time.
  std::shared_ptr<providers::codex_chat_history::CodexChatHistoryStore> codex_chat_history;
  // The recent Gemini model turns of each Claude-side conversation (200 sessions of 64 turns),
  // replayed into later requests of the same session (claude_gemini/shadow.h); empty at
  // creation, in memory only, with its own lock held for one lookup or one recording at a time.
  std::shared_ptr<providers::GeminiShadowStore> gemini_shadow;
  // Where time is read; the process clocks unless a test drives its own. Must outlive the state.
  const Clock* clock = &Clock::system();

  // A fresh state: the configuration copied in, a fresh status, no start time, no providers, no
  // snapshots yet, a router with no breakers (over `db` and the snapshots, reading time from
  // `clock`), no pending switches, the
  // request log over `db` (announcing rows through `app_handle`), an empty Codex Chat history
  // and an empty Gemini shadow store.
  static ProxyState create(ProxyConfig config, std::shared_ptr<database::Database> db,
                           std::shared_ptr<AppHandle> app_handle, const Clock* clock = &Clock::system());

  // The status as GET "/status" and `ProxyServer::get_status` report it: a copy of the shared
  // record with `uptime_seconds` computed from the start time (whole seconds, rounded down) and
  // `active_targets` listed from the current providers, and the database's write-queue waits.
  // Separate lock sections.
  ProxyStatus status_snapshot() const;

  // Replaces the configuration, then its logging flag.
  void set_config(const ProxyConfig& value) const;
};

// Keeps one forwarded request counted in `active_connections`. `begin` raises
// `active_connections` and `total_requests` by one (saturating at the largest value) and sets
// `last_request_at`; the guard lowers `active_connections` by one (never below zero) when it is
// destroyed, on any thread. Move-only.
class ActiveConnectionGuard {
 public:
  static ActiveConnectionGuard begin(std::shared_ptr<Guarded<ProxyStatus>> status, std::string last_request_at);

  ActiveConnectionGuard(ActiveConnectionGuard&& other) noexcept = default;
  ActiveConnectionGuard& operator=(ActiveConnectionGuard&& other) noexcept;
  ActiveConnectionGuard(const ActiveConnectionGuard&) = delete;
  ActiveConnectionGuard& operator=(const ActiveConnectionGuard&) = delete;
  ~ActiveConnectionGuard() { release(); }

  // Lowers the count now; later calls and the destructor do nothing.
  void release();

 private:
  explicit ActiveConnectionGuard(std::shared_ptr<Guarded<ProxyStatus>> status) : status_(std::move(status)) {}
  std::shared_ptr<Guarded<ProxyStatus>> status_;
};

}  // namespace vevodaz::proxy
