/*
 * Lets synchronous callers drive the engine's mode controller, whose operations are coroutines. An
 * operation wraps its controller call in a coroutine and gives it to run, which blocks on a
 * private runtime made at first use, and turns a failure of the runtime or of the coroutine into
 * route_failed. Entering settles the listen port before the controller is called. run also
 * remembers servers that appear during an operation, so that the destructor can stop them while
 * the worker threads still exist.
 */
#include "tool-config/local_route.h"

#include <pthread.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "engine/core/blocking.h"
#include "engine/core/runtime.h"
#include "engine/database/database.h"
#include "engine/mode/controller/controller.h"
#include "engine/mode/current.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tray/report/report.h"
#include "tool-config/local_route_port.h"

namespace vevodaz::tool_config {
namespace {

namespace asio = boost::asio;
using TextResult = std::expected<void, std::string>;

// Linux keeps 15 bytes of a thread's name; a longer one makes the call fail, and a failure while
// the runtime is being made would be permanent. The name is cut to fit and a refusal is ignored.
// The thread is named by its creator, so it carries the name from the moment the runtime exists.
void name_thread(std::thread& thread, std::string_view name) {
  if (!thread.joinable()) return;
  // The copy also supplies the terminating null that a string_view does not promise.
  // "vantrel-local-route" has 19 bytes and becomes "vantrel-local-r".
  const std::string kept(name.substr(0, 15));
  (void)pthread_setname_np(thread.native_handle(), kept.c_str());
}

// Wraps the given starter so that its threads get the route's name. An empty starter is replaced
// first, since calling an empty std::function throws.
runtime::ThreadStarter named(runtime::ThreadStarter start) {
  if (!start) start = runtime::default_thread_starter();
  return [start = std::move(start)](std::function<void()> body) {
    std::thread thread = start(std::move(body));
    name_thread(thread, kLocalRouteThreadName);
    return thread;
  };
}

// `route` lives in this coroutine's frame for as long as the controller reads it.
asio::awaitable<TextResult> enter_body(const AppState& state, std::optional<std::string> route) {
  // The port has to be settled before the controller enters; if that fails, the mode is not
  // touched. An empty route comes from resume, which names no provider.
  auto settled = co_await settle_port(state);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  co_return co_await mode::controller::enter_with_route(state, AppType::ClaudeDesktop, route, false);
}

// The tools other than Claude Desktop that proxy mode routes; their listen configuration is the
// user's, so they are resumed as they are.
constexpr std::array kOtherRoutedTools = {AppType::Claude, AppType::Codex, AppType::Gemini, AppType::GrokBuild};

bool others_in_proxy_mode() {
  for (AppType app : kOtherRoutedTools) {
    if (mode::current::is_proxy(app)) return true;
  }
  return false;
}

asio::awaitable<TextResult> resume_others_body(const AppState& state) {
  std::vector<AppType> apps(kOtherRoutedTools.begin(), kOtherRoutedTools.end());
  co_return co_await mode::controller::resume_recorded(state, std::move(apps));
}

asio::awaitable<TextResult> leave_body(const AppState& state) {
  co_return co_await mode::controller::exit(state, AppType::ClaudeDesktop);
}

// Owns the runtime and tracks the servers started through it. The runtime is created at most once,
// even when several threads make the first call together.
class EngineLocalRoute final : public LocalRoute {
 public:
  explicit EngineLocalRoute(LocalRouteOptions options) : options_(std::move(options)) {}

  // A server this route started runs on its workers: it is stopped before they end, so nothing is
  // left holding sockets of a runtime that is gone.
  ~EngineLocalRoute() override {
    // The outer optional is empty when no operation needed a runtime, and the inner value is an
    // error when making one failed. Either way there is no server to stop.
    if (!runtime_ || !*runtime_) return;
    std::vector<std::shared_ptr<vevodaz::proxy::ProxyServer>> servers;
    {
      // Strong pointers are collected under the lock and the waiting is done after it is released.
      // A server that has already been destroyed fails to lock and is skipped.
      std::lock_guard lock(mutex_);
      for (auto& weak : started_here_) {
        if (auto server = weak.lock()) servers.push_back(std::move(server));
      }
    }
    for (auto& server : servers) (void)(*runtime_)->get()->block_on(stop(server));
  }

  ToolResult<void> enter(const AppState& state, std::string_view provider_id) override {
    return run(state, enter_body(state, std::optional<std::string>(std::string(provider_id))));
  }

  ToolResult<void> leave(const AppState& state) override { return run(state, leave_body(state)); }

  ToolResult<bool> resume(const AppState& state) override {
    // Both answers are read before anything is entered, so entering Claude Desktop cannot change
    // whether the others are resumed.
    const bool desktop = mode::current::is_proxy(AppType::ClaudeDesktop);
    const bool others = others_in_proxy_mode();
    if (!desktop && !others) return false;
    if (desktop) {
      // Claude Desktop goes first: if resuming the others had already started a server,
      // settle_port would find it running and leave the port alone. A failure here returns at once
      // and the others are not resumed.
      auto entered = run(state, enter_body(state, std::nullopt));
      if (!entered) {
        tray::report::attach_failed(AppType::ClaudeDesktop, tray::report::RouteKind::Routing);
        return std::unexpected(std::move(entered).error());
      }
    }
    if (others) VZ_TRY_VOID(run(state, resume_others_body(state)));
    return true;
  }

 private:
  // Takes the pointer by value, so the server stays alive in the coroutine's frame until its stop
  // has finished.
  static asio::awaitable<void> stop(std::shared_ptr<vevodaz::proxy::ProxyServer> server) {
    (void)co_await server->stop();
  }

  std::expected<runtime::Runtime*, std::string> runtime() {
    std::call_once(once_, [this] {
      // The TLS library's process-wide defaults, before anything here opens a connection.
      (void)OPENSSL_init_ssl(0, nullptr);
      runtime_ = runtime::Runtime::create(2, named(options_.start_thread));
    });
    // A failed creation is stored like a success and call_once does not run again, so later calls
    // return the same error text. The pointer handed out is borrowed from the route.
    if (!*runtime_) return std::unexpected(runtime_->error());
    return runtime_->value().get();
  }

  ToolResult<void> run(const AppState& state, asio::awaitable<TextResult> body) {
    auto rt = runtime();
    if (!rt) return std::unexpected(ToolConfigError::route_failed(rt.error()));
    // Taken before the body runs, so a server that was already up is not mistaken for one started
    // here and is not stopped by the destructor.
    const auto before = state.proxy ? state.proxy->server() : nullptr;
    auto done = (*rt)->block_on(std::move(body));
    // This comes before the error checks, so a server started by an operation that then failed is
    // still remembered.
    if (state.proxy) {
      auto after = state.proxy->server();
      if (after && after != before) {
        std::lock_guard lock(mutex_);
        started_here_.push_back(after);
      }
    }
    // Two failures are told apart: done is empty when the runtime could not finish the body, and
    // *done is empty when the body itself reported an error.
    if (!done) return std::unexpected(ToolConfigError::route_failed(std::move(done).error()));
    if (!*done) return std::unexpected(ToolConfigError::route_failed(std::move(*done).error()));
    return {};
  }

  LocalRouteOptions options_;
  std::once_flag once_;
  std::optional<std::expected<std::unique_ptr<runtime::Runtime>, std::string>> runtime_;  // set once
  std::mutex mutex_;
  // Weak, so that the route does not keep alive a server that its owner has let go.
  std::vector<std::weak_ptr<vevodaz::proxy::ProxyServer>> started_here_;  // guarded by mutex_
};

class PendingLocalRoute final : public LocalRoute {
 public:
  ToolResult<void> enter(const AppState&, std::string_view) override { return refused(); }
  ToolResult<void> leave(const AppState&) override { return refused(); }
  // Answers false rather than failing, so a caller at start-up sees nothing to resume instead of
  // an error.
  ToolResult<bool> resume(const AppState&) override { return false; }

 private:
  static std::unexpected<ToolConfigError> refused() {
    return std::unexpected(ToolConfigError::route_failed(std::string(kLocalRoutePending)));
  }
};

Result<database::GlobalProxyConfig> read_global(const std::shared_ptr<database::Database>& db) {
  return db->get_global_proxy_config();
}

asio::awaitable<Result<database::GlobalProxyConfig>> read_global_on_pool(std::shared_ptr<database::Database> db) {
  // The closure holds its own reference to the database, which therefore outlives the read.
  return run_blocking([db = std::move(db)] { return read_global(db); });
}

}  // namespace

// Tries the port with a real bind and listen on a throwaway acceptor. A stored 15721 becomes
// 16881, and 0 is returned if that is taken; a stored 20000 is tried as it is. The answer holds
// only for the moment of the probe.
std::uint16_t choose_route_port(std::uint16_t stored) {
  const std::uint16_t chosen = (stored == kProxyDefaultPort || stored == 0) ? kLocalRoutePort : stored;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint at(asio::ip::make_address_v4(kLocalRouteAddress), chosen);
  probe.open(at.protocol(), ec);
  // Without this option, connections of an earlier server still in TIME_WAIT could make a free
  // port look taken. A port with a live listener still fails on Linux.
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(at, ec);
  if (!ec) probe.listen(asio::socket_base::max_listen_connections, ec);
  boost::system::error_code ignored;
  // Closed before returning, so the probe itself does not occupy the port the proxy is about to
  // bind.
  probe.close(ignored);
  return ec ? 0 : chosen;
}

asio::awaitable<std::expected<void, std::string>> settle_port(const AppState& state) {
  if (state.proxy && state.proxy->is_running()) co_return TextResult{};
  auto op = read_global_on_pool(state.db);
  auto stored = co_await std::move(op);
  if (!stored) co_return std::unexpected(stored.error().to_string());
  const std::uint16_t port = choose_route_port(stored->listen_port);
  // Nothing is saved when port, address and logging already match. If 16881 is stored but taken,
  // port is 0, the comparison fails and 0 is saved.
  if (stored->listen_port == port && stored->listen_address == kLocalRouteAddress && !stored->enable_logging) {
    co_return TextResult{};
  }
  // Starts from a copy of the stored configuration, so the fields not set below keep their values.
  database::GlobalProxyConfig moved = *stored;
  moved.listen_port = port;
  moved.listen_address = kLocalRouteAddress;
  moved.enable_logging = false;
  if (!state.proxy) co_return std::unexpected(std::string("代理服务不可用"));
  co_return co_await state.proxy->update_global_config(moved);
}

// Starts no thread; the options are kept until the first operation that needs the runtime.
std::unique_ptr<LocalRoute> local_route(LocalRouteOptions options) {
  return std::make_unique<EngineLocalRoute>(std::move(options));
}

std::unique_ptr<LocalRoute> pending_local_route() { return std::make_unique<PendingLocalRoute>(); }

}  // namespace vevodaz::tool_config
