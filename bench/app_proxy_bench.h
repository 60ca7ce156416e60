// The app's own proxy for the loopback benches that time a tool's request through it: a provider
// stored as the tool's current one, and the proxy server with the installed forwarder seams and
// route handlers, its accept loop on a pool of four threads like the engine runtime's and its
// connections on the app's connection threads.
//
//   if (!store_current_provider(**db, AppType::Claude, provider)) return state.SkipWithError("...");
//   proxy::providers::install_forwarder_seams();
//   AppProxy proxy(*db);
//   auto port = proxy.start();
//   if (!port) return state.SkipWithError(port.error().c_str());
//   ... run_sequential(clients.io(), *port, ...) ...
//   proxy.stop();
//
// Only bench programs include this (it pulls in Asio and the proxy server).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/loopback_bench.h"
#include "engine/core/provider.h"
#include "engine/database/database.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/proxy/providers/install.h"
#include "engine/proxy/server/server.h"
#include "engine/settings/accessors.h"

namespace vevodaz::bench {

// Saves `provider` for `app` and makes it current in the database and in settings, as a switch
// leaves it; false when any step fails.
inline bool store_current_provider(database::Database& db, AppType app, const Provider& provider) {
  return db.save_provider(app, provider) && db.set_current_provider(app, provider.id) &&
         settings::set_current_provider(app, provider.id);
}

// The app's proxy on 127.0.0.1 at a port of the system's choosing, over `db`. Its route handlers
// take the forwarder seams installed when it is built: call `install_forwarder_seams()` first.
class AppProxy {
 public:
  explicit AppProxy(std::shared_ptr<database::Database> db)
      : server_(proxy::ProxyConfig{"127.0.0.1", 0, true}, std::move(db), nullptr, options()) {}

  // Starts it: the bound port, or the error's text.
  std::expected<std::uint16_t, std::string> start() {
    auto info = boost::asio::co_spawn(pool_.io(), server_.start(), boost::asio::use_future).get();
    if (!info) return std::unexpected(info.error().to_string());
    return info->port;
  }
  // Stops it and waits for its accept loop.
  void stop() { (void)boost::asio::co_spawn(pool_.io(), server_.stop(), boost::asio::use_future).get(); }

 private:
  static proxy::ProxyServerOptions options() {
    proxy::ProxyServerOptions options;
    options.handlers = std::make_shared<proxy::handlers::ProxyRouteHandlers>();
    options.client_host = [] { return std::optional<std::string>(); };
    options.connection_threads = connection_threads();
    return options;
  }

  Pool pool_{4};
  proxy::ProxyServer server_;
};

}  // namespace vevodaz::bench
