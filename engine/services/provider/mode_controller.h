// mode::controller (the provider service's share): the calls a provider operation makes into the
// proxy mode controller, in the form this build can answer.
//
//   VZ_TRY(mode::controller::SettledLock lock, mode::controller::lock_settled_blocking(state, AppType::Codex));
//   // ... the tool's switch lock is held and its journal is settled until `lock` is dropped
//   auto route = mode::controller::switch_route_locked(state, AppType::Claude, provider);
//
// The lock is real: for the five routable tools it is the proxy service's switch lock of the tool,
// and the tool's unfinished journalled write is completed or discarded before it is handed out.
// The route operations (route switch, re-projection of a saved row, stack membership) are the mode
// controller's, installed through `install_route_operations` at start-up.
//
// These live beside the provider service rather than in engine/mode because they need the proxy
// service, which sits above the mode module.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// Takes the tool's switch lock (waiting without blocking a thread) and, holding it, settles the
// tool's unfinished journalled write (mode::operation::settle, on the blocking pool). When settling
// fails the lock is released first and the localized "mode.unsettled" error is returned, naming the
// tool and the settle error; a later call settles again. Without a proxy service in `state` there
// is no switch-lock table, and the journal is settled without one.
[[nodiscard]] boost::asio::awaitable<Result<SettledLock>> lock_settled(const AppState& state, AppType app);

// `lock_settled` for synchronous callers: for claude, claude-desktop, codex, gemini and grokbuild
// it runs `lock_settled` on the controller's own runtime and blocks the calling thread until it is
// done (never call it on an io thread). Every other tool gets an empty lock at once.
[[nodiscard]] Result<SettledLock> lock_settled_blocking(const AppState& state, AppType app);

// How the tool's files stand after a route switch.
enum class ClientForm : std::uint8_t { Unattached, Route, Stack };

// The status of a route switch, carried unchanged in the provider switch's result.
struct RouteSwitch {
  bool rewritten = false;
  ClientForm client_form = ClientForm::Unattached;
  friend bool operator==(const RouteSwitch&, const RouteSwitch&) = default;
};

// The controller's route operations: the mode controller sits above this module and installs them
// at start-up (mode::controller::install). Until then the three calls below answer
// kRouteUnavailable.
struct RouteOperations {
  std::function<boost::asio::awaitable<std::expected<RouteSwitch, std::string>>(const AppState&, AppType,
                                                                                const Provider&)>
      switch_route_locked;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(const AppState&, AppType, const Provider&)>
      resync_saved_row_locked;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(const AppState&, AppType, std::string, bool)>
      set_stack_member;
};
// Replaces the installed operations (process-wide).
void install_route_operations(RouteOperations operations);

// The three calls are blocking waits on the installed coroutines: they run on the engine's shared
// runtime while the calling thread blocks (from one of the runtime's own threads the wait crosses
// to a fresh thread first).

// Under the lock of lock_settled_blocking: makes `provider` the route of `app`, which must be in
// proxy mode ("{} 不在代理模式" otherwise); the tool's current-provider pointer stays.
[[nodiscard]] std::expected<RouteSwitch, std::string> switch_route_locked(const AppState& state, AppType app,
                                                                          const Provider& provider);
// Under the lock: re-projects the tool's proxy-form files after `provider`'s row was saved, when it
// is the route or a stack member; nothing outside proxy mode.
[[nodiscard]] std::expected<void, std::string> resync_saved_row_locked(const AppState& state, AppType app,
                                                                       const Provider& provider);
// Takes the lock itself: adds the provider to the tool's aggregation stack or takes it out; the
// refusal's text on failure.
[[nodiscard]] std::expected<void, std::string> set_stack_member(const AppState& state, AppType app,
                                                                std::string_view provider_id, bool member);

}  // namespace vevodaz::mode::controller
