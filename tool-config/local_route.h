// LocalRoute: the tool-access layer's handle on the engine's proxy mode for Claude Desktop: enter
// routes Claude Desktop through the local proxy to one provider, leave returns it to direct mode,
// resume re-enters proxy mode at start-up when the live-state file still records it.
//
//   std::unique_ptr<LocalRoute> route = pending_local_route();
//   VZ_TRY_VOID(route->enter(state, provider_id));   // Claude Desktop through the local proxy
//   VZ_TRY(bool resumed, route->resume(state));       // false: Claude Desktop was not routed
//
// Every failure is `RouteFailed` ("the local route: " and the text below it). Each operation is
// synchronous for its caller and blocks the calling thread, which must not run an executor.
//
// `pending_local_route` is the stand-in until the route over the mode controller exists: enter
// and leave fail with `RouteFailed`, resume answers false, and nothing is read or written. The
// engine bridge only reaches the route for Claude Desktop, which it does not connect yet.
#pragma once

#include <memory>
#include <string_view>

#include "engine/core/app_state.h"
#include "tool-config/error.h"

namespace vevodaz::tool_config {

class LocalRoute {
 public:
  virtual ~LocalRoute() = default;
  // Routes Claude Desktop through the local proxy to the Claude Desktop provider `provider_id`.
  [[nodiscard]] virtual ToolResult<void> enter(const AppState& state, std::string_view provider_id) = 0;
  // Returns Claude Desktop to direct mode.
  [[nodiscard]] virtual ToolResult<void> leave(const AppState& state) = 0;
  // True when proxy mode was re-entered; false when Claude Desktop is not in proxy mode.
  [[nodiscard]] virtual ToolResult<bool> resume(const AppState& state) = 0;
};

// What the stand-in's enter and leave answer, after "the local route: ".
inline constexpr std::string_view kLocalRoutePending = "Claude Desktop cannot be routed through the local proxy yet";

std::unique_ptr<LocalRoute> pending_local_route();

}  // namespace vevodaz::tool_config
