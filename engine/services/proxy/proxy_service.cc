/*
 * Starts, stops and restarts the local proxy server and keeps the saved proxy switch and listen
 * port in step with it. Starting, stopping and restarting hold `lifecycle_` across their awaits,
 * while `slot_mutex_` is held just long enough to copy or swap the server and app handle pointers.
 * Database reads and writes made by the coroutines run on the blocking pool. Background tasks are
 * registered by id in a shared record, which lets shutdown refuse new ones, cancel the rest and
 * wait until the last has ended.
 */
#include "engine/services/proxy/proxy_service.h"

#include <condition_variable>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/database/batch_writer.h"
#include "engine/database/database.h"
#include "engine/proxy/server/connection_threads.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/codex/official_models.h"

namespace vevodaz::services::proxy {
namespace {

namespace asio = boost::asio;
using database::GlobalProxyConfig;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("vevodaz_lib::services::proxy");
  return l;
}

ProxyConfig listen_config_of(const GlobalProxyConfig& g) {
  return ProxyConfig{g.listen_address, g.listen_port, g.enable_logging};
}

// The database calls, on the blocking pool. Plain functions, not coroutines: the lambdas are
// built here, never as temporaries inside a co_await of a coroutine (see engine/core/blocking.h).
asio::awaitable<Result<GlobalProxyConfig>> read_global(const std::shared_ptr<database::Database>& db) {
  // The lambda copies the shared_ptr, so the database stays alive until the pool has run the call,
  // whatever happens to the caller.
  return run_blocking([db] { return db->get_global_proxy_config(); });
}

asio::awaitable<Result<void>> write_global(const std::shared_ptr<database::Database>& db, const GlobalProxyConfig& g) {
  // `g` is copied as well: the pool thread may not rely on a reference into the caller's frame.
  return run_blocking([db, g] { return db->update_global_proxy_config(g); });
}

asio::awaitable<Result<std::pair<std::string, std::uint16_t>>> read_listen(
    const std::shared_ptr<database::Database>& db) {
  return run_blocking([db] { return db->get_listen_config(); });
}

asio::awaitable<Result<void>> delete_health_rows(const std::shared_ptr<database::Database>& db, AppType app) {
  // The return type is spelled out because the branches return different types, which a lambda
  // cannot deduce.
  return run_blocking([db, app]() -> Result<void> {
    // Rows of outcomes recorded before this call land first, so none comes back after the delete.
    db->flush_batch_writes();
    VZ_TRY(auto conn, database::lock_recovering(*db));
    auto done = conn->execute("DELETE FROM provider_health WHERE app_type = ?1", as_str(app));
    if (!done) return std::unexpected(AppError::database(done.error().message));
    return {};
  });
}

}  // namespace

// The background tasks: each running one's strand and cancellation signal, by id. A task runs on
// its own strand, and its signal is emitted only there, after checking under the mutex that the
// task has not ended: signals are not thread-safe, and an ended task's slot is not to be touched.
struct ProxyService::Tasks {
  struct Running {
    asio::any_io_executor executor;
    // Shared by the map, the completion handler and the cancel step posted at shutdown, so erasing
    // the map entry does not destroy a signal still in use.
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  mutable std::mutex mutex;
  // Notified each time a task leaves `running`; shutdown_tasks waits on it for the map to become
  // empty.
  std::condition_variable ended;
  // Set by shutdown_tasks; from then on spawn_task drops what it is given.
  bool closed = false;                          // guarded by mutex
  std::uint64_t next_id = 0;                    // guarded by mutex
  std::map<std::uint64_t, Running> running;     // guarded by mutex
};

std::shared_ptr<ProxyService> ProxyService::create(std::shared_ptr<database::Database> db,
                                                   ProxyServiceOptions options) {
  return std::shared_ptr<ProxyService>(new ProxyService(std::move(db), std::move(options)));
}

ProxyService::ProxyService(std::shared_ptr<database::Database> db, ProxyServiceOptions options)
    : db_(std::move(db)), options_(std::move(options)), tasks_(std::make_shared<Tasks>()) {}

// Tells whether a server sits in the slot, not whether its listener is up. stop_steps empties the
// slot before it awaits the server's own stop, so this can be false while that stop is still under
// way.
bool ProxyService::is_running() const {
  std::lock_guard lock(slot_mutex_);
  return server_ != nullptr;
}

// Hands out a shared_ptr copy, so the caller's server object stays valid even if a stop empties
// the slot right after.
std::shared_ptr<ProxyServer> ProxyService::server() const {
  std::lock_guard lock(slot_mutex_);
  return server_;
}

// Never waits for the mutex. Busy says only that the lock was not obtained and tells nothing about
// the server.
ProxyService::SlotProbe ProxyService::try_server_slot() const {
  std::unique_lock lock(slot_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return SlotProbe::Busy;
  return server_ != nullptr ? SlotProbe::Running : SlotProbe::Stopped;
}

// Reading and clearing are one step under the lock, so two callers cannot both receive the same
// server to stop.
std::shared_ptr<ProxyServer> ProxyService::take_server() {
  std::lock_guard lock(slot_mutex_);
  return std::exchange(server_, nullptr);
}

// start_steps and apply_saved_config call this with `lifecycle_` held, after the server has
// started, so a server in the slot has always come through a successful start.
void ProxyService::put_server(std::shared_ptr<ProxyServer> server) {
  std::lock_guard lock(slot_mutex_);
  server_ = std::move(server);
}

void ProxyService::set_app_handle(std::shared_ptr<vevodaz::proxy::AppHandle> handle) {
  std::lock_guard lock(slot_mutex_);
  app_handle_ = std::move(handle);
}

std::shared_ptr<vevodaz::proxy::AppHandle> ProxyService::app_handle() const {
  std::lock_guard lock(slot_mutex_);
  return app_handle_;
}

// Builds the server without starting it. The app handle is read at this moment, so one set later
// reaches the next server built, not this one.
std::shared_ptr<ProxyServer> ProxyService::make_server(const ProxyConfig& config) const {
  vevodaz::proxy::ProxyServerOptions server_options;
  server_options.handlers = options_.handlers;
  server_options.clock = options_.clock;
  server_options.client_host = options_.client_host;
  server_options.request_log = options_.request_log;
  // Each connection keeps to one thread; without those threads, connections share the caller's.
  if (auto threads = vevodaz::proxy::ConnectionThreads::shared()) {
    server_options.connection_threads = std::move(*threads);
  } else {
    logger()->warn("代理连接线程无法启动，连接改在共享线程上处理: {}", threads.error());
  }
  return std::make_shared<ProxyServer>(config, db_, app_handle(), std::move(server_options));
}

asio::awaitable<TextResult<void>> ProxyService::persist_ephemeral_listen_port_if_needed(const ProxyConfig& config,
                                                                                       std::uint16_t bound_port) {
  // Port 0 asks the system for a free port. If it binds 53124, say, 53124 is saved and later
  // starts ask for that port again; with a fixed port such as 15721 there is nothing to save.
  if (config.listen_port != 0) co_return TextResult<void>{};
  // Read afresh so that only the port changes and the other fields are written back as they are
  // stored now.
  auto global = co_await read_global(db_);
  if (!global) co_return std::unexpected(fmt::format("获取全局代理配置失败: {}", global.error().to_string()));
  global->listen_port = bound_port;
  auto saved = co_await write_global(db_, *global);
  if (!saved) co_return std::unexpected(fmt::format("保存动态代理端口失败: {}", saved.error().to_string()));
  co_return TextResult<void>{};
}

// The server comes back running but is not in the slot; the caller stores it and holds
// `lifecycle_` meanwhile. If the bound port cannot be saved, the server is stopped again, so no
// listener is left on a port the database does not know.
asio::awaitable<TextResult<std::shared_ptr<ProxyServer>>> ProxyService::start_with(const ProxyConfig& config) {
  auto server = make_server(config);
  auto started = co_await server->start();
  if (!started) co_return std::unexpected(started.error().to_string());
  auto persisted = co_await persist_ephemeral_listen_port_if_needed(config, started->port);
  if (!persisted) {
    (void)co_await server->stop();
    co_return std::unexpected(std::move(persisted).error());
  }
  co_return server;
}

asio::awaitable<TextResult<ProxyServerInfo>> ProxyService::start() {
  auto outcome = co_await start_steps();
  // Runs after success and failure alike, and after start_steps has let go of `lifecycle_`.
  notify_tray();
  co_return outcome;
}

asio::awaitable<TextResult<ProxyServerInfo>> ProxyService::start_steps() {
  {
    if (options_.pause_at) co_await options_.pause_at(ProxyServiceOptions::Step::StartLocking);
    // Switch, check, start and store under one lock: two tools entering at once share one server,
    // and a stop in between cannot turn the switch off under the server started here.
    AsyncMutexGuard lifecycle = co_await lifecycle_.lock();
    auto global = co_await read_global(db_);
    if (!global) co_return std::unexpected(fmt::format("获取全局代理配置失败: {}", global.error().to_string()));
    // Written only when the switch is off, so starting an already enabled proxy saves nothing
    // here.
    if (!global->proxy_enabled) {
      global->proxy_enabled = true;
      auto saved = co_await write_global(db_, *global);
      if (!saved) co_return std::unexpected(fmt::format("更新代理总开关失败: {}", saved.error().to_string()));
    }
    auto listen = co_await read_global(db_);
    if (!listen) co_return std::unexpected(fmt::format("获取代理配置失败: {}", listen.error().to_string()));
    const ProxyConfig config = listen_config_of(*listen);

    // Starting twice is not an error: the running server's address and port are returned, with the
    // time of this call as the timestamp.
    if (auto held = server()) {
      const auto status = held->get_status();
      co_return ProxyServerInfo{status.address, status.port, rfc3339_utc(options_.clock->utc_now())};
    }
    auto server = make_server(config);
    auto started = co_await server->start();
    if (!started) co_return std::unexpected(fmt::format("启动代理服务器失败: {}", started.error().to_string()));
    auto persisted = co_await persist_ephemeral_listen_port_if_needed(config, started->port);
    if (!persisted) {
      (void)co_await server->stop();
      co_return std::unexpected(std::move(persisted).error());
    }
    // Stored only now, with the listener up and its port saved, so server() cannot hand out one
    // that failed on the way.
    put_server(server);
    logger()->info("代理服务器已启动: {}:{}", started->address, started->port);
    co_return std::move(*started);
  }
}

asio::awaitable<TextResult<void>> ProxyService::stop() {
  auto outcome = co_await stop_steps();
  notify_tray();
  co_return outcome;
}

asio::awaitable<TextResult<void>> ProxyService::stop_steps() {
  AsyncMutexGuard lifecycle = co_await lifecycle_.lock();
  auto server = take_server();
  // The guard moves along with the server, so the lock stays held without a gap until stop_held
  // has dealt with the switch.
  co_return co_await stop_held(std::move(lifecycle), std::move(server));
}

// Gives up its own count before taking over the other's, and leaves the other empty. With two
// claims counted, `a = std::move(b)` brings the counter to 1. The self-assignment test keeps a
// claim from releasing itself.
ProxyService::UseClaim& ProxyService::UseClaim::operator=(UseClaim&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::exchange(other.count_, nullptr);
  }
  return *this;
}

void ProxyService::UseClaim::release() {
  // The pointer is cleared as it is used, so a second release does nothing and a claim is counted
  // down once.
  if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
}

// Taking `lifecycle_` puts the claim either before stop_if_unused looks at the counter or after
// that stop has finished. The lock goes when this returns, the count stays until the claim is
// released. A claim does not start the server, which may be stopped by then.
asio::awaitable<ProxyService::UseClaim> ProxyService::claim_use() {
  AsyncMutexGuard lifecycle = co_await lifecycle_.lock();
  users_->fetch_add(1);
  co_return UseClaim(users_);
}

// True means this call stopped the server; false means none was running or it is still in use.
// `in_use` runs on the blocking pool while `lifecycle_` is held, so it must not wait for a start,
// stop or claim on this service: that would deadlock.
asio::awaitable<TextResult<bool>> ProxyService::stop_if_unused(std::function<bool()> in_use) {
  AsyncMutexGuard lifecycle = co_await lifecycle_.lock();
  if (users_->load() > 0 || !server()) co_return false;
  const bool used = co_await run_blocking(std::move(in_use));
  if (used || users_->load() > 0) co_return false;
  auto outcome = co_await stop_held(std::move(lifecycle), take_server());
  // This path does not go through stop(), so it asks for the tray check itself.
  notify_tray();
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return true;
}

// Takes over the held lock and a server already out of the slot. On success the lock is released
// explicitly at the end; an early return releases it with the guard.
asio::awaitable<TextResult<void>> ProxyService::stop_held(AsyncMutexGuard lifecycle,
                                                          std::shared_ptr<ProxyServer> server) {
  {
    // Comes before the switch is touched, so a stop without a running server reports the error and
    // changes nothing in the database.
    if (!server) co_return std::unexpected(std::string("代理服务器未运行"));
    auto stopped = co_await server->stop();
    if (!stopped) co_return std::unexpected(fmt::format("停止代理服务器失败: {}", stopped.error().to_string()));
    if (options_.pause_at) co_await options_.pause_at(ProxyServiceOptions::Step::StopSwitchingOff);
    // The switch goes off before the lock is released: a start waiting for it turns it on again.
    auto global = co_await read_global(db_);
    if (!global) co_return std::unexpected(fmt::format("获取全局代理配置失败: {}", global.error().to_string()));
    if (global->proxy_enabled) {
      global->proxy_enabled = false;
      auto saved = co_await write_global(db_, *global);
      // Only logged, because the server is already down and the stop itself has succeeded.
      if (!saved) logger()->warn("更新代理总开关失败: {}", saved.error().to_string());
    }
    lifecycle.unlock();
    logger()->info("代理服务器已停止");
    co_return TextResult<void>{};
  }
}

// The old configuration is read before the new one is saved: it shows whether the listener must
// move, and it is what a failed restart falls back to.
asio::awaitable<TextResult<void>> ProxyService::update_global_config(const GlobalProxyConfig& config) {
  auto previous = co_await read_global(db_);
  if (!previous) co_return std::unexpected(fmt::format("获取全局代理配置失败: {}", previous.error().to_string()));
  auto saved = co_await write_global(db_, config);
  if (!saved) co_return std::unexpected(fmt::format("保存全局代理配置失败: {}", saved.error().to_string()));
  // Only the address and port force a restart. Going from port 15721 to 15722 does; changing
  // `enable_logging` alone is applied to the running server.
  const bool changed =
      previous->listen_address != config.listen_address || previous->listen_port != config.listen_port;
  co_return co_await apply_saved_config(*previous, changed);
}

// Puts the whole earlier configuration back in the database before starting from it, so the saved
// settings and the listener agree again. As with start_with, the caller stores the server.
asio::awaitable<TextResult<std::shared_ptr<ProxyServer>>> ProxyService::restore_and_start(
    const GlobalProxyConfig& previous) {
  auto saved = co_await write_global(db_, previous);
  if (!saved) co_return std::unexpected(fmt::format("恢复原代理配置失败: {}", saved.error().to_string()));
  auto listen = co_await read_global(db_);
  if (!listen) co_return std::unexpected(fmt::format("获取代理配置失败: {}", listen.error().to_string()));
  const ProxyConfig config = listen_config_of(*listen);
  co_return co_await start_with(config);
}

asio::awaitable<TextResult<void>> ProxyService::apply_saved_config(const GlobalProxyConfig& previous, bool changed) {
  AsyncMutexGuard lifecycle = co_await lifecycle_.lock();
  auto held = server();
  // With no server running, the saved configuration simply waits for the next start.
  if (!held) co_return TextResult<void>{};
  // Read again under the lock, because another update may have been saved while this one waited;
  // the newest settings are the ones applied.
  auto listen = co_await read_global(db_);
  if (!listen) co_return std::unexpected(fmt::format("获取代理配置失败: {}", listen.error().to_string()));
  const ProxyConfig config = listen_config_of(*listen);
  if (!changed) {
    held->apply_runtime_config(config);
    logger()->info("代理配置已实时应用，无需重启代理服务器");
    co_return TextResult<void>{};
  }
  // Emptied before the stop, so other callers no longer pick up a server on its way down; `held`
  // keeps the object alive for the stop itself.
  take_server();
  auto stopped = co_await held->stop();
  if (!stopped) co_return std::unexpected(fmt::format("重启前停止代理服务器失败: {}", stopped.error().to_string()));
  held.reset();
  auto replacement = co_await start_with(config);
  if (replacement) {
    put_server(std::move(*replacement));
    logger()->info("代理配置已更新，服务器已自动重启应用最新配置");
    co_return TextResult<void>{};
  }
  const std::string failure = fmt::format("重启代理服务器失败: {}", replacement.error());
  logger()->warn("{}，恢复原配置并重新启动", failure);
  auto restored = co_await restore_and_start(previous);
  if (restored) {
    put_server(std::move(*restored));
    // Still an error although a server runs again: the caller has to learn that its new settings
    // are not in force. If the fallback fails too, the slot stays empty and both messages are
    // returned.
    co_return std::unexpected(fmt::format("{}；已按原配置重新启动", failure));
  }
  co_return std::unexpected(fmt::format("{}；恢复原配置也失败: {}", failure, restored.error()));
}

asio::awaitable<TextResult<std::pair<std::string, std::string>>> ProxyService::build_proxy_urls() {
  auto listen = co_await read_listen(db_);
  if (!listen) co_return std::unexpected(fmt::format("获取代理配置失败: {}", listen.error().to_string()));
  auto [address, port] = std::move(*listen);
  if (auto held = server()) {
    const auto status = held->get_status();
    // The port really bound wins over the saved one, which may be 0 or may already have been
    // edited for a later restart.
    if (status.running) port = status.port;
  }
  // Nothing can connect to port 0, so no URL is made from it.
  if (port == 0) co_return std::unexpected(std::string("代理监听端口为 0，但代理服务器尚未运行，无法生成接管地址"));
  // Without a configured provider, settings_client_host() supplies a callable, and the second pair
  // of parentheses calls it. An empty result falls back to the saved listen address.
  const auto client_host = options_.client_host ? options_.client_host() : vevodaz::proxy::settings_client_host()();
  const std::string origin = proxy_origin(client_host ? *client_host : address, port);
  co_return std::make_pair(origin, fmt::format("{}/v1", origin));
}

void ProxyService::set_active_target(AppType app, const Provider& provider) {
  // Without a running server the target is not recorded anywhere.
  if (auto held = server()) held->set_active_target(as_str(app), provider.id, provider.name);
}

// The stored rows go first; if that fails, the running server's breakers are left as they are.
// With no server, deleting the rows is the whole job.
asio::awaitable<Result<void>> ProxyService::forget_circuit_breakers(AppType app) {
  auto deleted = co_await delete_health_rows(db_, app);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  logger()->debug("Cleared provider health records for app {}", as_str(app));
  if (auto held = server()) held->forget_circuit_breakers(app, std::nullopt);
  co_return Result<void>{};
}

asio::awaitable<AsyncMutexGuard> ProxyService::lock_switch_for_app(std::string_view app) {
  co_return co_await switch_locks_.lock_for_app(app);
}

// Waits on the calling thread, so coroutines should use lock_switch_for_app instead.
AsyncMutexGuard ProxyService::lock_switch_for_app_blocking(std::string_view app) {
  return switch_locks_.lock_for_app_blocking(app);
}

void ProxyService::emit(std::string_view event, boost::json::value payload) {
  // The handle is copied out first, so `slot_mutex_` is free during the call and a receiver may
  // call back into this service. Without a handle the event is dropped.
  auto handle = app_handle();
  if (!handle) return;
  if (auto sent = handle->emit(event, payload); !sent) logger()->warn("发送事件 {} 失败: {}", event, sent.error());
}

void ProxyService::notify_tray() {
  if (auto handle = app_handle()) handle->schedule_tray_status_check();
}

void ProxyService::spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  const asio::any_io_executor strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(tasks_->mutex);
    // Tested under the same lock that registers the task, so none can slip in once shutdown has
    // begun waiting. A refused task is destroyed without running.
    if (tasks_->closed) return;
    id = tasks_->next_id++;
    tasks_->running.emplace(id, Tasks::Running{strand, signal});
  }
  // Holds the shared record and not `this`, so the handler does not depend on the service object.
  // The exception is ignored: a task that throws ends like any other, unlogged.
  auto on_end = [tasks = tasks_, id, signal](std::exception_ptr) {
    std::lock_guard lock(tasks->mutex);
    tasks->running.erase(id);
    tasks->ended.notify_all();
  };
  // Comes after the registration, so a task that ends at once still finds its entry to erase.
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
}

// Blocks the calling thread until every task has ended. It must not run on a thread those tasks
// need to make progress, or the wait never finishes.
void ProxyService::shutdown_tasks() {
  std::unique_lock lock(tasks_->mutex);
  tasks_->closed = true;
  for (const auto& entry : tasks_->running) {
    const std::uint64_t id = entry.first;
    // post never runs the handler inside this call, so its locking of the same mutex cannot
    // deadlock with the lock held here.
    asio::post(entry.second.executor, [tasks = tasks_, id, signal = entry.second.signal] {
      {
        std::lock_guard still(tasks->mutex);
        if (!tasks->running.contains(id)) return;
      }
      // Emitted with the mutex free, since cancelling may run the task to its end and its
      // completion handler locks the mutex. The strand keeps the task from ending between the
      // check and this line.
      signal->emit(asio::cancellation_type::all);
    });
  }
  // The wait gives up the mutex while it sleeps, which lets the completion handlers erase their
  // entries.
  tasks_->ended.wait(lock, [this] { return tasks_->running.empty(); });
  lock.unlock();
  // Claude Code's tombstone sweeps are the engine's threads too: one that is due finishes, the
  // others are left to the marker.
  services::provider::claude_direct::stop_sweeps();
  // So are the Codex official model list's background refreshes: a fetch in flight is cut short.
  services::provider::codex_official_models::stop_refreshes();
}

void ProxyService::finish_writes() {
  if (db_) db_->batch_writer().stop();
}

// Counts a task from its registration until its completion handler has run, so one that was
// spawned but has not taken its first step is included.
std::size_t ProxyService::running_tasks() const {
  std::lock_guard lock(tasks_->mutex);
  return tasks_->running.size();
}

bool ProxyService::live_has_proxy_placeholder(AppType app) const {
  // Qualified because the member function hides the free function of the same name. The live
  // files, and for Codex possibly the database, are read on the calling thread.
  return services::proxy::live_has_proxy_placeholder(app, db_.get(), options_.readers);
}

bool ProxyService::config_has_proxy_placeholder(AppType app, const boost::json::value& settings) const {
  return services::proxy::config_has_proxy_placeholder(app, settings, options_.readers);
}

}  // namespace vevodaz::services::proxy
