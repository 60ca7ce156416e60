#include "engine/proxy/server/server.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/async_mutex.h"
#include "engine/core/log.h"
#include "engine/database/batch_writer.h"
#include "engine/proxy/forwarder/proxy_port.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/resilience/provider_router.h"
#include "engine/proxy/server/connection.h"
#include "engine/proxy/server/connection_threads.h"
#include "engine/proxy/server/memory_trim.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::server");
  return l;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The accept loop's shutdown signal: fired by `stop`, or by the server letting go of it.
struct Shutdown {
  std::atomic<bool> fired{false};
  std::mutex mutex;
  std::weak_ptr<tcp::acceptor> acceptor;  // guarded by mutex
  std::optional<asio::strand<asio::any_io_executor>> strand;  // guarded by mutex
  std::shared_ptr<QuietTrim> trim;  // guarded by mutex; stopped with the loop

  void fire() {
    fired = true;
    std::lock_guard lock(mutex);
    if (trim) trim->stop();
    if (!strand) return;
    // The acceptor is only touched on the loop's strand.
    asio::post(*strand, [weak = acceptor] {
      if (auto a = weak.lock()) {
        boost::system::error_code ec;
        a->cancel(ec);
      }
    });
  }
};

// Serves a connection placed on a connection thread; the lease counts it there until it closes.
asio::awaitable<void> serve_placed(tcp::socket socket, std::shared_ptr<const Router> router,
                                   std::shared_ptr<TrimActivity> activity, std::shared_ptr<void> lease) {
  co_await handle_client_connection(std::move(socket), std::move(router), std::move(activity));
}

// Hands an accepted socket to the connection thread with the fewest connections now. The socket
// itself moves over (its descriptor re-registered with that thread's context), so every wait of
// the connection completes on that thread. False (the socket untouched) when it cannot be moved.
bool spawn_on_connection_thread(tcp::socket& socket, ConnectionThreads& threads,
                                const std::shared_ptr<const Router>& router,
                                const std::shared_ptr<TrimActivity>& activity) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return false;
  ConnectionThreads::Place place = threads.place();
  tcp::socket moved(place.executor);
  const auto descriptor = socket.release(ec);
  if (ec) return false;
  moved.assign(local.protocol(), descriptor, ec);
  if (ec) {
    logger()->debug("[{}] connection error: {}", "SRV-006", ec.message());
    ::close(descriptor);
    return true;  // closed: the client sees its connection end
  }
  asio::co_spawn(place.executor, serve_placed(std::move(moved), router, activity, std::move(place.lease)),
                 asio::detached);
  return true;
}

asio::awaitable<void> run_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Shutdown> shutdown,
                                      std::shared_ptr<const Router> router, asio::any_io_executor io,
                                      std::shared_ptr<TrimActivity> activity,
                                      std::shared_ptr<ConnectionThreads> threads) {
  const ProxyState& state = router->state();
  while (!shutdown->fired) {
    auto [ec, accepted] = co_await acceptor->async_accept(asio::make_strand(io), as_tuple(use_awaitable));
    if (!ec) {
      // A connection accepted as the signal came is still served: its client already connected.
      tcp::socket socket(std::move(accepted));
      if (threads && spawn_on_connection_thread(socket, *threads, router, activity)) continue;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, handle_client_connection(std::move(socket), router, activity), asio::detached);
      continue;
    }
    if (shutdown->fired) break;
    if (ec == asio::error::operation_aborted) continue;
    logger()->error("[{}] accept 失败: {}", "SRV-005", ec.message());
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(as_tuple(use_awaitable));
  }
  // The listener closes first: once the status says stopped, no new connection is taken.
  boost::system::error_code ec;
  acceptor->close(ec);
  // The start time goes before the status says stopped: a reader that sees "stopped" sees no uptime.
  state.start_time->set(std::nullopt);
  state.status->with([](ProxyStatus& s) { s.running = false; });
}

// A listener on any other address (0.0.0.0, ::, a LAN address) takes requests from other machines,
// which then spend the user's provider keys without any authentication: the start says so.
void warn_exposed_listener(const ProxyState& state, const std::string& configured, const tcp::endpoint& local) {
  const std::string bound = ListenAddress{local.address(), local.port()}.to_string();
  logger()->warn("[{}] 代理服务器监听于非本机回环地址 {}：网络中的任何设备都能不经认证通过它使用你的供应商密钥",
                 "SRV-007", bound);
  if (!state.app_handle) return;
  const boost::json::value payload = boost::json::object{{"address", configured}, {"port", local.port()}};
  if (auto sent = state.app_handle->emit(kListenExposedEvent, payload); !sent) {
    logger()->warn("发送事件 {} 失败: {}", kListenExposedEvent, sent.error());
  }
}

// Holds the trim for as long as its loop runs.
asio::awaitable<void> run_trim(std::shared_ptr<QuietTrim> trim) { co_await trim->run(); }

}  // namespace

std::string ListenAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

bool is_loopback_listen_address(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return ip.is_loopback();
}

std::expected<ListenAddress, ProxyError> listen_socket_addr(std::string_view address, std::uint16_t port) {
  while (!address.empty() && is_space(address.front())) address.remove_prefix(1);
  while (!address.empty() && is_space(address.back())) address.remove_suffix(1);
  if (address.size() > 1 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  if (address.size() == 9 && iequals_ascii(address, "localhost")) {
    return ListenAddress{asio::ip::make_address_v4("127.0.0.1"), port};
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec || (ip.is_v6() && ip.to_v6().scope_id() != 0)) {
    return std::unexpected(ProxyError::bind_failed("无效的地址: invalid IP address syntax"));
  }
  return ListenAddress{ip, port};
}

struct ProxyServer::Run {
  std::shared_ptr<Shutdown> shutdown;
  // Set when the accept loop has ended; `failure` holds the text of an abnormal end.
  AsyncEvent done;
  std::shared_ptr<Guarded<std::optional<std::string>>> failure =
      std::make_shared<Guarded<std::optional<std::string>>>();

  ~Run() {
    // A server that lets go of its run without `stop` still ends the accept loop.
    if (shutdown) shutdown->fire();
  }
};

ProxyServer::ProxyServer(ProxyConfig config, std::shared_ptr<database::Database> db,
                         std::shared_ptr<AppHandle> app_handle, ProxyServerOptions options)
    : config_(config), state_(ProxyState::create(std::move(config), std::move(db), std::move(app_handle), options.clock)),
      options_(std::move(options)) {
  if (options_.request_log) state_.request_log = options_.request_log;
}

ProxyServer::~ProxyServer() = default;

asio::awaitable<std::expected<ProxyServerInfo, ProxyError>> ProxyServer::start() {
  {
    std::lock_guard lock(mutex_);
    if (run_) co_return std::unexpected(ProxyError::already_running());
  }
  auto address = listen_socket_addr(config_.listen_address, config_.listen_port);
  if (!address) co_return std::unexpected(std::move(address).error());

  auto shutdown = std::make_shared<Shutdown>();
  auto router = std::make_shared<const Router>(state_, options_.handlers, options_.client_host);

  asio::any_io_executor io = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(io);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  const tcp::endpoint endpoint(address->ip, address->port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(ProxyError::bind_failed(ec.message()));
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    co_return std::unexpected(ProxyError::bind_failed(ec.message()));
  }
  const std::uint16_t port = local.port();
  logger()->info("[{}] 代理服务器启动于 {}", "SRV-001", ListenAddress{local.address(), port}.to_string());
  http_client::set_proxy_port(port);
  const bool exposed = !is_loopback_listen_address(local.address());
  if (exposed) warn_exposed_listener(state_, config_.listen_address, local);
  // Gives the heap back once requests stop coming; ends with the run.
  auto trim = std::make_shared<QuietTrim>(strand, forwarder::Timer::system(), kTrimQuietPeriod);
  asio::co_spawn(strand, run_trim(trim), asio::detached);
  {
    std::lock_guard lock(shutdown->mutex);
    shutdown->acceptor = acceptor;
    shutdown->strand = strand;
    shutdown->trim = trim;
  }

  auto run = std::make_shared<Run>();
  run->shutdown = shutdown;
  {
    std::lock_guard lock(mutex_);
    run_ = run;
  }
  state_.status->with([&](ProxyStatus& s) {
    s.running = true;
    s.address = config_.listen_address;
    s.port = port;
    s.exposed_to_network = exposed;
  });
  state_.start_time->set(state_.clock->steady_now());

  // The completion holds the event and the failure slot, not the run: dropping the server while
  // the loop is still ending must not keep the run alive.
  // Connections hold the trim's activity handle, never the trim: one placed on a connection thread
  // may outlive this server and the context the trim's wake-ups belong to.
  asio::co_spawn(strand,
                 run_accept_loop(acceptor, shutdown, router, io, trim->activity(), options_.connection_threads),
                 [done = run->done, failure = run->failure](std::exception_ptr e) mutable {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       failure->set(std::string(ex.what()));
                     } catch (...) {
                       failure->set(std::string("unknown failure"));
                     }
                   }
                   done.set();
                 });

  co_return ProxyServerInfo{config_.listen_address, port, rfc3339_utc(state_.clock->utc_now())};
}

asio::awaitable<std::expected<void, ProxyError>> ProxyServer::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = std::exchange(run_, nullptr);
  }
  if (!run) co_return std::unexpected(ProxyError::not_running());
  run->shutdown->fire();

  asio::steady_timer grace(co_await asio::this_coro::executor, kStopGrace);
  auto outcome = co_await (run->done.wait() || grace.async_wait(use_awaitable));
  if (outcome.index() == 1) {
    logger()->warn("[{}] 代理服务器停止超时（5秒），强制继续", "SRV-003");
    co_return std::unexpected(ProxyError::stop_timeout());
  }
  // The rows of the requests served so far reach the database before the stop is reported.
  if (state_.db) {
    database::BatchWriter& writer = state_.db->batch_writer();
    if (!co_await writer.flush()) {
      logger()->warn("停止时数据库暂不可写，{} 行留待写入", writer.pending());
    }
  }
  if (auto failure = run->failure->get()) {
    logger()->warn("[{}] 代理服务器任务异常终止: {}", "SRV-004", *failure);
    co_return std::unexpected(ProxyError::stop_failed(*failure));
  }
  logger()->info("[{}] 代理服务器已完全停止", "SRV-002");
  co_return std::expected<void, ProxyError>{};
}

ProxyStatus ProxyServer::get_status() const { return state_.status_snapshot(); }

void ProxyServer::set_active_target(std::string_view app_type, std::string provider_id, std::string provider_name) {
  state_.current_providers->with([&](CurrentProviders& map) {
    map[std::string(app_type)] = {std::move(provider_id), std::move(provider_name)};
  });
}

void ProxyServer::apply_runtime_config(const ProxyConfig& config) { state_.set_config(config); }

void ProxyServer::forget_circuit_breakers(AppType app, const std::optional<std::string>& provider_id) {
  state_.provider_router->forget(app, provider_id);
}

}  // namespace vevodaz::proxy
