// ProxyService: the engine's one handle on the local proxy: it holds the running server, starts,
// stops and reconfigures it, owns the per-tool switch locks, records each tool's routed provider,
// builds the URLs proxy mode writes into tools, and reaches the front end and the tray through an
// optional application handle.
//
//   auto service = ProxyService::create(db);                  // one per AppState
//   auto guard = co_await service->lock_switch_for_app("claude");
//   auto info = co_await service->start();                    // ProxyServerInfo or an error text
//   auto urls = co_await service->build_proxy_urls();         // ("http://127.0.0.1:15721", ".../v1")
//   service->set_active_target(AppType::Claude, provider);
//   co_await service->stop();
//
// Errors of the service are texts (the front end shows them). Database work runs on the blocking
// pool. Servers run on the executor of the coroutine that starts them.
//
// Locks, outermost first: a tool's switch lock (callers changing a tool's mode take it before
// anything else), the lifecycle lock (held across every check-start-store, stop-take and
// configuration update, so two tools entering proxy mode at once share one server), the server
// slot (a plain mutex, held only to copy or swap the pointer), the server's own state locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/async_mutex.h"
#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/database/dao/proxy_config.h"
#include "engine/proxy/app_handle.h"
#include "engine/proxy/resilience/switch_lock.h"
#include "engine/proxy/server/client_host_setting.h"
#include "engine/proxy/server/server.h"
#include "engine/proxy/server/types.h"
#include "engine/services/proxy/placeholder.h"
#include "engine/services/proxy/proxy_origin.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::proxy {

using vevodaz::proxy::ProxyConfig;
using vevodaz::proxy::ProxyServer;
using vevodaz::proxy::ProxyServerInfo;

template <typename T>
using TextResult = std::expected<T, std::string>;

struct ProxyServiceOptions {
  // The tools' readers for the placeholder checks.
  PlaceholderReaders readers = default_placeholder_readers();
  // Handed to every server the service builds.
  std::shared_ptr<vevodaz::proxy::RouteHandlers> handlers;
  const Clock* clock = &Clock::system();
  // The proxy client host setting; the settings store when empty.
  vevodaz::proxy::ClientHostSetting client_host;
  // Where the servers' request-log rows go; empty: each server's own, the priced request log over
  // the database.
  std::shared_ptr<vevodaz::proxy::usage::RequestLog> request_log;

  // Points inside a start or a stop where `pause_at` (when set) is awaited: a start about to take
  // the lifecycle lock, a stop whose server has stopped and whose master switch is not yet off.
  // Tests hold one operation there while another runs; empty otherwise.
  enum class Step { StartLocking, StopSwitchingOff };
  std::function<boost::asio::awaitable<void>(Step)> pause_at;
};

class ProxyService {
 public:
  // An empty server slot, no application handle, no switch locks yet.
  static std::shared_ptr<ProxyService> create(std::shared_ptr<database::Database> db, ProxyServiceOptions options = {});

  // ---- The server slot ----
  // Whether the slot holds a server (its status is not consulted).
  bool is_running() const;
  // The held server, if any (shared: it stays valid while the caller keeps it).
  std::shared_ptr<ProxyServer> server() const;
  // One try of the slot that never waits: Busy when another thread holds it right now (the answer
  // is unknown), else whether it holds a server. For callers that must not block (the tray).
  enum class SlotProbe : std::uint8_t { Busy, Running, Stopped };
  SlotProbe try_server_slot() const;

  // Builds and starts a server for `config`, outside the slot: the caller stores it. When the
  // configured port is 0 the bound port is saved into every proxy configuration row; if that save
  // fails the new server is stopped again and the save's text returned. A failed start returns the
  // proxy error's display text ("地址绑定失败: ...").
  [[nodiscard]] boost::asio::awaitable<TextResult<std::shared_ptr<ProxyServer>>> start_with(
      const ProxyConfig& config);
  // Saves `bound_port` as the global listen port when `config` asks for port 0; nothing otherwise.
  // Errors "获取全局代理配置失败: {}", "保存动态代理端口失败: {}".
  [[nodiscard]] boost::asio::awaitable<TextResult<void>> persist_ephemeral_listen_port_if_needed(
      const ProxyConfig& config, std::uint16_t bound_port);

  // Starts the server unless one is held (then reports the held server's address and port): turns
  // the proxy master switch on, reads the listen configuration, starts, saves an ephemeral port,
  // stores the server, all under the lifecycle lock, so that a stop crossing it never leaves the
  // switch off under a running server. Errors "获取全局代理配置失败: {}", "更新代理总开关失败: {}",
  // "获取代理配置失败: {}", "启动代理服务器失败: {}" and the port save's. The tray is told.
  [[nodiscard]] boost::asio::awaitable<TextResult<ProxyServerInfo>> start();
  // Takes the server out of the slot and stops it, then turns the master switch off (a failure of
  // that write is only logged), all under the lifecycle lock. Errors "代理服务器未运行",
  // "停止代理服务器失败: {}", "获取全局代理配置失败: {}". The tray is told.
  [[nodiscard]] boost::asio::awaitable<TextResult<void>> stop();

  // ---- Users of the server ----
  // Marks one user of the server (a tool entering proxy mode) until the claim is dropped. Taken
  // under the lifecycle lock, so it either comes before a `stop_if_unused` decision (which then
  // keeps the server) or after that stop has finished (the claimant then finds no server).
  class UseClaim {
   public:
    UseClaim() = default;
    UseClaim(UseClaim&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    UseClaim& operator=(UseClaim&& other) noexcept;
    UseClaim(const UseClaim&) = delete;
    UseClaim& operator=(const UseClaim&) = delete;
    ~UseClaim() { release(); }
    void release();

   private:
    friend class ProxyService;
    explicit UseClaim(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<int>> count_;
  };
  [[nodiscard]] boost::asio::awaitable<UseClaim> claim_use();
  // Stops the held server only when no claim is held and `in_use` (run on the blocking pool) says
  // no tool uses it, deciding and stopping in one step under the lifecycle lock. Answers whether
  // it stopped a server; errors as `stop`'s. The tray is told when a server was stopped.
  [[nodiscard]] boost::asio::awaitable<TextResult<bool>> stop_if_unused(std::function<bool()> in_use);

  // Saves a new global proxy configuration and applies it: live when the listen address and port
  // are unchanged, by a restart otherwise (the previous configuration restored and restarted when
  // the restart fails).
  [[nodiscard]] boost::asio::awaitable<TextResult<void>> update_global_config(
      const database::GlobalProxyConfig& config);
  // Applies the saved configuration to the held server (`changed`: the listen address or port
  // differs from `previous`).
  [[nodiscard]] boost::asio::awaitable<TextResult<void>> apply_saved_config(
      const database::GlobalProxyConfig& previous, bool changed);

  // ---- Routes and URLs ----
  // (origin, origin + "/v1"): the client host setting or the listen address, and the running
  // server's bound port or the configured one. Errors "获取代理配置失败: {}",
  // "代理监听端口为 0，但代理服务器尚未运行，无法生成接管地址".
  [[nodiscard]] boost::asio::awaitable<TextResult<std::pair<std::string, std::string>>> build_proxy_urls();
  // Records the provider the held server routes `app` to; nothing without a server.
  void set_active_target(AppType app, const Provider& provider);
  // Deletes the tool's provider-health rows (after the rows already queued with the batch writer
  // are written), then drops its breakers in the held server. A database failure is returned and
  // nothing else is forgotten.
  [[nodiscard]] boost::asio::awaitable<Result<void>> forget_circuit_breakers(AppType app);

  // ---- Switch locks ----
  boost::asio::awaitable<AsyncMutexGuard> lock_switch_for_app(std::string_view app);
  // The same for synchronous callers: blocks the calling thread (never an io thread).
  AsyncMutexGuard lock_switch_for_app_blocking(std::string_view app);
  const vevodaz::proxy::SwitchLockManager& switch_locks() const { return switch_locks_; }

  // ---- Front end and tray ----
  // Installs the desktop application's handle (servers started later receive it too).
  void set_app_handle(std::shared_ptr<vevodaz::proxy::AppHandle> handle);
  std::shared_ptr<vevodaz::proxy::AppHandle> app_handle() const;
  // Sends an event through the handle; without one nothing happens. A failed send is logged as the
  // warning "发送事件 {} 失败: {}" and not reported.
  void emit(std::string_view event, boost::json::value payload);
  // Schedules the tray's status refresh through the handle; without one nothing happens.
  void notify_tray();

  // ---- Background tasks ----
  // Runs `task` on `executor` as one of the engine's background tasks (the loopback check after an
  // enter, a Codex resync): `shutdown_tasks` cancels it and waits for its end. Once the shutdown
  // has begun, nothing more is started (the task is dropped unrun). An exception ending a task
  // (its cancellation among them) ends only that task.
  void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  // Cancels every running background task and blocks until each has ended; a task inside work
  // that cannot be interrupted (a probe on the blocking pool) ends when that work does. Then ends
  // Claude Code's tombstone sweeps (claude_direct::stop_sweeps: a due sweep finishes, the others
  // are left to the marker) and the Codex official model list's background refreshes
  // (codex_official_models::stop_refreshes: a fetch in flight is cut short). Call it before the
  // executors the tasks run on stop, from a thread that runs none of them.
  void shutdown_tasks();
  // How many background tasks have not ended yet.
  std::size_t running_tasks() const;
  // Writes the rows requests left with the database's batch writer and stops it, blocking the
  // calling thread (the process is ending: rows handed over later are refused and logged). A
  // database that still refuses them after a few attempts loses them, with an error in the log.
  void finish_writes();

  // ---- Proxy form ----
  bool live_has_proxy_placeholder(AppType app) const;
  bool config_has_proxy_placeholder(AppType app, const boost::json::value& settings) const;

  const std::shared_ptr<database::Database>& db() const { return db_; }

 private:
  ProxyService(std::shared_ptr<database::Database> db, ProxyServiceOptions options);
  std::shared_ptr<ProxyServer> make_server(const ProxyConfig& config) const;
  [[nodiscard]] boost::asio::awaitable<TextResult<ProxyServerInfo>> start_steps();
  [[nodiscard]] boost::asio::awaitable<TextResult<void>> stop_steps();
  [[nodiscard]] boost::asio::awaitable<TextResult<void>> stop_held(AsyncMutexGuard lifecycle,
                                                                   std::shared_ptr<ProxyServer> server);
  [[nodiscard]] boost::asio::awaitable<TextResult<std::shared_ptr<ProxyServer>>> restore_and_start(
      const database::GlobalProxyConfig& previous);
  std::shared_ptr<ProxyServer> take_server();
  void put_server(std::shared_ptr<ProxyServer> server);

  std::shared_ptr<database::Database> db_;
  ProxyServiceOptions options_;
  AsyncMutex lifecycle_;
  std::shared_ptr<std::atomic<int>> users_ = std::make_shared<std::atomic<int>>(0);  // UseClaims held
  mutable std::mutex slot_mutex_;
  std::shared_ptr<ProxyServer> server_;  // guarded by slot_mutex_
  std::shared_ptr<vevodaz::proxy::AppHandle> app_handle_;  // guarded by slot_mutex_
  vevodaz::proxy::SwitchLockManager switch_locks_;
  struct Tasks;
  std::shared_ptr<Tasks> tasks_;  // shared with the tasks' completion handlers
};

}  // namespace vevodaz::services::proxy
