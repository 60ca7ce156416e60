// Route and stack changes of a tool that stays in proxy mode: a provider switch moves the route,
// a saved provider row re-projects the files that depend on it, stack members come and go, and an
// automatic failover records the provider the proxy moved to.
//
//   VZ_TRY(auto lock, co_await lock_settled(state, AppType::Claude));      // the caller's lock
//   auto moved = co_await async::switch_route_locked(state, AppType::Claude, provider);
//   auto notice = co_await async::set_stack_member(state, AppType::Codex, "p2", true);   // takes the lock
//   auto recorded = co_await record_failover_route(state, AppType::Claude, "p3");        // takes the lock
//
// A switch in proxy mode never moves the tool's current-provider pointer: it records the new route
// in live-state.json, rewrites the tool's files in proxy form only while they are attached (and
// only when the contract computed for the new route and stack differs from the recorded one), and
// then points the running proxy at the provider. Refusals are fixed texts and change nothing.
//
// The three operations whose names the provider service calls synchronously (mode_controller.h)
// are the coroutines in `async`; the service's names are blocking waits on them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/provider.h"
#include "engine/mode/controller/controller.h"
#include "engine/mode/live_state.h"

namespace vevodaz::mode::controller {

// Why a stack membership change failed.
struct StackMemberFailure {
  std::string message;
  // The tool's journal still holds an unfinished write that has begun replacing its files: the
  // next settle completes it, so the change may yet take effect.
  bool published_pending = false;
  friend bool operator==(const StackMemberFailure&, const StackMemberFailure&) = default;
};

// A notice about the model catalog of an aggregated Codex.
struct CodexStackNotice {
  std::string code;  // "routeOwnsCatalog", "officialModelsBundled", "officialModelsUnavailable", "officialModelsOutdated"
  std::vector<std::string> reasons;
  friend bool operator==(const CodexStackNotice&, const CodexStackNotice&) = default;
};

inline constexpr std::string_view kDefaultMemberRemoval =
    "默认供应商不能移除，请先把别的供应商设为默认 (The default provider cannot be removed; set another provider as the "
    "default first)";

namespace async {

// Under the tool's switch lock: makes `provider` the tool's route ("{} 不在代理模式" outside proxy
// mode). With aggregation on the provider joins the stack when it may.
[[nodiscard]] boost::asio::awaitable<TextResult<RouteSwitch>> switch_route_locked(const AppState& state, AppType app,
                                                                                  const Provider& provider);
// Under the lock: after `provider`'s row was saved, re-projects the tool's files when it is the
// route or a stack member; nothing outside proxy mode.
[[nodiscard]] boost::asio::awaitable<TextResult<void>> resync_saved_row_locked(const AppState& state, AppType app,
                                                                               const Provider& provider);
// Takes the lock: adds the provider to the tool's stack (claude, claude-desktop and codex) or takes
// it out, and publishes the changed stack. For Codex, the catalog notice's code of the new stack.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, StackMemberFailure>> set_stack_member(
    const AppState& state, AppType app, std::string provider_id, bool add);

}  // namespace async

// Under the lock: the route switch to the current route provider, when the tool is attached with a
// route row; nothing otherwise.
[[nodiscard]] boost::asio::awaitable<TextResult<void>> resync_route_locked(const AppState& state, AppType app);
// The same, taking the lock.
[[nodiscard]] boost::asio::awaitable<TextResult<void>> resync_route(const AppState& state, AppType app);
// Under the lock: records `stack` and, when the tool is attached with a route row, rewrites its
// files in proxy form for it.
[[nodiscard]] boost::asio::awaitable<TextResult<void>> publish_stack(const AppState& state, AppType app,
                                                                     StackState stack);
// Takes the lock: after a failover served the tool from `provider_id`, makes it the route (no file
// is written). False when the tool is not in proxy mode, already routes there, or aggregates.
[[nodiscard]] boost::asio::awaitable<TextResult<bool>> record_failover_route(const AppState& state, AppType app,
                                                                             std::string provider_id);
// Codex's catalog notice for `stack`; none when Codex has no attached route or no published member.
std::optional<CodexStackNotice> codex_stack_notice_with_reasons(const AppState& state, const StackState& stack);

// ---- The Codex catalog resync ----

// When the official Codex model list changed since Codex's files were last written (the flag
// `codex_official_models::codex_resync_pending`), re-runs Codex's route re-sync once; a failure
// raises the flag again for the next refresh and is logged.
[[nodiscard]] boost::asio::awaitable<void> resync_codex_if_behind(const AppState& state);

}  // namespace vevodaz::mode::controller
