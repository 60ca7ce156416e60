// mode::controller (the provider service's share): the calls a provider operation makes into the
// proxy mode controller, in the form this build can answer.
//
//   VZ_TRY(mode::controller::SettledLock lock, mode::controller::lock_settled_blocking(state, AppType::Codex));
//   // ... the tool's switch lock is held and its journal is settled until `lock` is dropped
//   auto route = mode::controller::switch_route_locked(state, AppType::Claude, provider);
//
// The lock is real: for the five routable tools it is the proxy service's switch lock of the tool,
// and the tool's unfinished journalled write is completed or discarded before it is handed out.
// Nothing in this build takes a tool into proxy mode yet, so the route operations (route switch,
// re-projection of a saved row, stack membership) answer "the local route is not available yet";
// the mode controller replaces them when it lands, keeping these names and results.
//
// These live beside the provider service rather than in engine/mode because they need the proxy
// service, which sits above the mode module.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/async_mutex.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"

namespace vevodaz::mode::controller {

inline constexpr std::string_view kRouteUnavailable = "the local route is not available yet";

// The held switch lock of a routable tool (released when dropped); empty for other tools.
struct SettledLock {
  AsyncMutexGuard guard;
  bool holds_lock() const { return guard.owns_lock(); }
};

// For claude, claude-desktop, codex, gemini and grokbuild: takes the tool's switch lock (blocking
// the calling thread, which must not run an executor) and settles the tool's journal
// (mode::operation::settle). When settling fails the lock is released first and the localized
// "mode.unsettled" error is returned, naming the tool and the settle error. Every other tool gets
// an empty lock at once. Without a proxy service in `state` there is no switch-lock table, and
// the journal is settled without one.
[[nodiscard]] Result<SettledLock> lock_settled_blocking(const AppState& state, AppType app);

// How the tool's files stand after a route switch.
enum class ClientForm : std::uint8_t { Unattached, Route, Stack };

// The status of a route switch, carried unchanged in the provider switch's result.
struct RouteSwitch {
  bool rewritten = false;
  ClientForm client_form = ClientForm::Unattached;
  friend bool operator==(const RouteSwitch&, const RouteSwitch&) = default;
};

// Under the lock of lock_settled_blocking: makes `provider` the local route's target of `app`.
// This build: always kRouteUnavailable.
[[nodiscard]] std::expected<RouteSwitch, std::string> switch_route_locked(const AppState& state, AppType app,
                                                                          const Provider& provider);
// Under the lock: re-projects the tool's proxy-form files after `provider`'s row was saved.
// This build: always kRouteUnavailable.
[[nodiscard]] std::expected<void, std::string> resync_saved_row_locked(const AppState& state, AppType app,
                                                                       const Provider& provider);
// Takes the lock itself: adds the provider to the tool's aggregation stack or takes it out. This
// build: always kRouteUnavailable.
[[nodiscard]] std::expected<void, std::string> set_stack_member(const AppState& state, AppType app,
                                                                std::string_view provider_id, bool member);

}  // namespace vevodaz::mode::controller
