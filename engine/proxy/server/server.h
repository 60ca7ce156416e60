// ProxyServer: the local HTTP proxy as one object: its listen configuration, the state its routes
// share, and while it runs the listener's accept loop.
//
//   ProxyServer server(config, db, app_handle);
//   auto info = co_await server.start();          // ProxyServerInfo or ProxyError
//   ProxyStatus status = server.get_status();
//   auto stopped = co_await server.stop();        // waits up to 5 s for the accept loop
//
// `start` binds the configured address and port (port 0: the system chooses), hands the bound
// port to the HTTP clients (`http_client::set_proxy_port`) and runs the accept loop on the
// caller's executor. A listener that is not on loopback serves every machine that reaches it with
// the user's keys and no authentication: the start then logs the warning "SRV-007", sends
// `kListenExposedEvent` through the application handle and the status says `exposed_to_network`. Each connection then runs on one of the connection threads of the options
// (the production server's: `ConnectionThreads::shared()`), or, without them, on a strand of its
// own on the caller's executor's context.
// `stop` ends the accept loop and closes the listener, then waits until the rows of the requests
// answered so far are written (the database's batch writer flushed; a database that refuses
// writes just then leaves them queued, written once it takes them); connections already accepted
// are served until their clients close them. Dropping the server stops the accept loop the same way.
//
// The object does not exclude two concurrent `start`s by itself: its owner (the proxy service)
// starts and stops it from one place at a time. Status reads and runtime configuration changes
// may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/core/app_type.h"
#include "engine/core/clock.h"
#include "engine/proxy/app_handle.h"
#include "engine/proxy/error.h"
#include "engine/proxy/server/client_host_setting.h"
#include "engine/proxy/server/types.h"
#include "engine/proxy/state.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::proxy {

class ConnectionThreads;
class RouteHandlers;

// How long `stop` waits for the accept loop to end.
inline constexpr std::chrono::seconds kStopGrace{5};

// An IP address and port to bind.
struct ListenAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  // "127.0.0.1:15721", "[::1]:15721".
  std::string to_string() const;
};

// Sent to the front end by a start whose listener is reachable from other machines, with
// {"address": the configured listen address, "port": the bound port}; the log has "SRV-007".
inline constexpr std::string_view kListenExposedEvent = "proxy-listen-exposed";

// Whether a bound address is the machine's own loopback (127.0.0.0/8, ::1, and 127.x written as
// an IPv4-mapped IPv6 address). Anything else, the unspecified 0.0.0.0 and :: included, is
// reachable from other machines.
bool is_loopback_listen_address(const boost::asio::ip::address& ip);

// The socket address of a listen configuration: the text is trimmed, one pair of enclosing square
// brackets removed, "localhost" (any letter case) means 127.0.0.1, anything else must be an IPv4
// or IPv6 literal (host names are never resolved). Fails with `BindFailed` "无效的地址: invalid IP
// address syntax".
[[nodiscard]] std::expected<ListenAddress, ProxyError> listen_socket_addr(std::string_view address, std::uint16_t port);

struct ProxyServerOptions {
  // The route handlers; the base class (nothing served but the router's own answers) when empty.
  std::shared_ptr<RouteHandlers> handlers;
  // Where time is read. Must outlive the server and every connection it accepted.
  const Clock* clock = &Clock::system();
  // The proxy client host setting as the browser guard reads it; the settings store when empty.
  ClientHostSetting client_host;
  // Where request-log rows go; empty: the state's own, the priced request log over the database.
  std::shared_ptr<usage::RequestLog> request_log;
  // Where accepted connections are served, each on one thread from start to end; empty: on strands
  // of the context `start` runs on. Held while the accept loop runs.
  std::shared_ptr<ConnectionThreads> connection_threads;
};

class ProxyServer {
 public:
  // Builds the server and its state; binds nothing and never fails.
  ProxyServer(ProxyConfig config, std::shared_ptr<database::Database> db, std::shared_ptr<AppHandle> app_handle,
              ProxyServerOptions options = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds, publishes the running state and spawns the accept loop. Errors: `AlreadyRunning` while
  // a run is active (nothing changes), `BindFailed` for an address that is no IP literal or a bind
  // the system refuses (nothing changes; the port stays free). Counters are not reset.
  [[nodiscard]] boost::asio::awaitable<std::expected<ProxyServerInfo, ProxyError>> start();

  // Ends the run: signals the accept loop and waits up to 5 seconds for it. Errors: `NotRunning`
  // without an active run; `StopFailed` when the loop ended abnormally; `StopTimeout` when it did
  // not end in time (the loop is left to finish on its own).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ProxyError>> stop();

  // A copy of the status with the uptime and the active targets filled in.
  ProxyStatus get_status() const;
  // Records the provider a tool is routed to (whether or not the server runs).
  void set_active_target(std::string_view app_type, std::string provider_id, std::string provider_name);
  // Replaces the state's configuration copy (the browser guard's listen address and the logging
  // switch). The listener, the status and the port given to the HTTP clients stay: a changed
  // address or port takes effect only for a server started later.
  void apply_runtime_config(const ProxyConfig& config);
  // Drops the circuit breakers of a tool (one provider's, or all) so that the next request builds
  // fresh closed ones from the tool's current proxy configuration.
  void forget_circuit_breakers(AppType app, const std::optional<std::string>& provider_id);

  // The configuration this server was created with; never changes.
  const ProxyConfig& config() const { return config_; }
  // A copy of the shared state.
  const ProxyState& state() const { return state_; }

 private:
  struct Run;
  ProxyConfig config_;
  ProxyState state_;
  ProxyServerOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Run> run_;  // guarded by mutex_: present from a successful start to the next stop
};

}  // namespace vevodaz::proxy
