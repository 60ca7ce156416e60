// LocalRoute: the tool-access layer's handle on the engine's proxy mode for Claude Desktop: enter
// routes Claude Desktop through the local proxy to one provider, leave returns it to direct mode,
// resume re-enters proxy mode at start-up for every tool the live-state file still records in it.
//
//   std::unique_ptr<LocalRoute> route = local_route();
//   VZ_TRY_VOID(route->enter(state, provider_id));   // Claude Desktop through the local proxy
//   VZ_TRY(bool resumed, route->resume(state));       // false: Claude Desktop was not routed
//
// Every failure is `RouteFailed` ("the local route: " and the text below it: the runtime's, the
// listen configuration's, or the mode controller's). Each operation is synchronous for its caller
// and blocks the calling thread, which must not run an executor.
//
// The route has a private runtime of two worker threads, made on the first operation that needs it
// and kept for the life of the route: a proxy server that entering or resuming starts runs its
// accept loop and connections there. A runtime that could not be made is never tried again; every
// later operation fails with the same text. Entering and resuming first move the proxy's listen
// configuration to 127.0.0.1 and a port of the route's own (`settle_port`, local_route_port.h).
//
// `pending_local_route` answers as if no route existed (enter and leave fail, resume answers
// false, nothing is read or written), for measurements that never route.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "engine/core/app_state.h"
#include "tool-config/error.h"

namespace vevodaz::tool_config {

class LocalRoute {
 public:
  virtual ~LocalRoute() = default;
  // Routes Claude Desktop through the local proxy to the Claude Desktop provider `provider_id`.
  [[nodiscard]] virtual ToolResult<void> enter(const AppState& state, std::string_view provider_id) = 0;
  // Returns Claude Desktop to direct mode. The listen configuration stays as it is.
  [[nodiscard]] virtual ToolResult<void> leave(const AppState& state) = 0;
  // Re-enters proxy mode for Claude Desktop (on the route's port) and for every other routed tool
  // (claude, codex, gemini, grokbuild) that the live-state file records in it, each with its
  // recorded route. True when any was re-entered; false when no tool is in proxy mode (then no
  // runtime is made).
  [[nodiscard]] virtual ToolResult<bool> resume(const AppState& state) = 0;
};

// The route's worker threads' name, as far as the system keeps it (Linux: 15 bytes).
inline constexpr std::string_view kLocalRouteThreadName = "vantrel-local-route";

struct LocalRouteOptions {
  // How the runtime's threads are started (as runtime::ThreadStarter; empty: the ordinary way).
  // Tests pass one that refuses.
  std::function<std::thread(std::function<void()>)> start_thread;
};

std::unique_ptr<LocalRoute> local_route(LocalRouteOptions options = {});

// What the stand-in's enter and leave answer, after "the local route: ".
inline constexpr std::string_view kLocalRoutePending = "Claude Desktop cannot be routed through the local proxy yet";

std::unique_ptr<LocalRoute> pending_local_route();

}  // namespace vevodaz::tool_config
