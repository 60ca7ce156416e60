// Entering and leaving proxy mode, and stopping the server once no tool uses it (controller.h).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/core/redact.h"
#include "engine/mode/controller/controller.h"
#include "engine/mode/current.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tray/report/report.h"

namespace vevodaz::mode::controller {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("vevodaz_lib::mode::controller");
  return l;
}

// Guards two places: an enter with aggregation is refused for other tools, and a recorded
// aggregation flag is ignored for them at start-up.
bool aggregates(AppType app) {
  return app == AppType::Claude || app == AppType::ClaudeDesktop || app == AppType::Codex;
}

// The named route provider, checked before any lock is taken.
TextResult<std::optional<Provider>> named_route(const AppState& state, AppType app,
                                                const std::optional<std::string>& route_id) {
  // No id is not an error: the empty result leaves the choice to `plan_enter`, which runs under
  // the lock.
  if (!route_id) return std::optional<Provider>();
  auto row = provider(state, app, *route_id);
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(fmt::format("供应商不存在: {}", *route_id));
  // Only a route named by the caller passes this check. An official provider reached through the
  // record or as the current provider is accepted, with a warning event.
  if (auto allowed = reject_unsupported_official(app, **row); !allowed) return std::unexpected(std::move(allowed).error());
  return std::move(*row);
}

// What an enter reads under the lock before its proxy-form write.
struct EnterPlan {
  // The record before the enter; the snapshot is derived from it, and the log line names the old
  // mode from it.
  ModeState old;
  Provider route;
  // None when the stack stays as recorded; the commit then carries the mode record alone.
  std::optional<StackState> stack_update;
  bool was_aggregated = false;
  LiveNow snapshot;
  // The contract is left empty here; `write_proxy` sets it before the commit.
  ModeState next;
};

// Chooses the route in a fixed order: the given provider, the recorded route, the current
// provider. Runs under the switch lock, so the records it reads cannot be changed by another
// switch of the same tool before the write. Changes nothing itself.
TextResult<EnterPlan> plan_enter(const AppState& state, AppType app, const std::optional<Provider>& given,
                                 bool stack) {
  EnterPlan plan;
  plan.old = current::mode_state(app);
  std::optional<Provider> route = given;
  if (!route) {
    auto recorded = route_provider(state, app, plan.old);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    route = std::move(*recorded);
  }
  // `route_provider` answers none both without a recorded id and when its row has been deleted, so
  // a stale route falls back to the current provider instead of failing the enter.
  if (!route) {
    auto direct = direct_provider(state, app);
    if (!direct) return std::unexpected(std::move(direct).error());
    route = std::move(*direct);
  }
  if (!route) {
    return std::unexpected(
        fmt::format("{} 没有当前供应商，无法进入代理模式 (No current provider for {})", as_str(app), as_str(app)));
  }
  plan.route = std::move(*route);

  auto settled = settled_stack(app);
  if (!settled) return std::unexpected(std::move(settled).error());
  StackState wanted = *settled;
  wanted.enabled = stack;
  // Turning aggregation off changes only the flag, so the members are still there next time. A
  // route that may not be a member leaves the list as it was, and only the flag is turned on.
  if (stack) add_default(app, wanted, plan.route);
  // Entering again with the same setting and a route that is already a member gives an equal
  // stack, and nothing is saved for it.
  if (wanted != *settled) plan.stack_update = std::move(wanted);
  plan.was_aggregated = settled->enabled;

  // Taken from the old record, because the files still hold what that record describes; after the
  // write this snapshot is stale.
  auto snapshot = LiveNow::of(state, app, plan.old);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  plan.snapshot = std::move(*snapshot);

  plan.next.mode = Mode::Proxy;
  plan.next.attached = true;
  plan.next.proxy_route = plan.route.id;
  return plan;
}

// Not coroutines: the lambdas are built here, never as temporaries inside a co_await.
asio::awaitable<TextResult<std::optional<Provider>>> named_route_on_pool(const AppState& state, AppType app,
                                                                         const std::optional<std::string>& route_id) {
  // The lambda holds copies, so the blocking work does not reach back into the caller's references
  // from another thread.
  return run_blocking([state, app, route_id] { return named_route(state, app, route_id); });
}

asio::awaitable<TextResult<EnterPlan>> plan_on_pool(const AppState& state, AppType app,
                                                    const std::optional<Provider>& given, bool stack) {
  return run_blocking([state, app, given, stack] { return plan_enter(state, app, given, stack); });
}

asio::awaitable<TextResult<void>> exit_on_pool(const AppState& state, AppType app) {
  return run_blocking([state, app] { return exit_locked(state, app); });
}

// Whether the tool is recorded in proxy mode, and with its aggregation on.
struct Recorded {
  bool proxy = false;
  bool stack = false;
};

TextResult<Recorded> recorded_mode(AppType app) {
  if (!current::is_proxy(app)) return Recorded{};
  auto stack = settled_stack(app);
  if (!stack) return std::unexpected(std::move(stack).error());
  // Without the second condition, a flag left on for a tool that has no aggregation would make the
  // start-up enter ask for it and be refused.
  return Recorded{true, stack->enabled && aggregates(app)};
}

asio::awaitable<TextResult<Recorded>> recorded_on_pool(AppType app) {
  return run_blocking([app] { return recorded_mode(app); });
}

// Reads the records when it is called, not when it is built: the proxy service calls it under its
// lifecycle lock, so the answer is current at the moment of the stop.
std::function<bool()> any_tool_in_proxy_mode() {
  return [] { return current::any_proxy(); };
}

asio::awaitable<TextResult<void>> try_enter_with_route(const AppState& state, AppType app,
                                                       const std::optional<std::string>& route_id, bool stack) {
  if (auto routable = require_proxy_app(app); !routable) co_return routable;
  if (stack && !aggregates(app)) {
    co_return std::unexpected(
        fmt::format("{} 不支持聚合模式 ({} does not support the Aggregation mode)", as_str(app), as_str(app)));
  }
  auto route = co_await named_route_on_pool(state, app, route_id);
  if (!route) co_return std::unexpected(std::move(route).error());

  // Declared outside the block so that the result survives it while the switch lock is released
  // before the server is stopped.
  TextResult<void> result;
  {
    auto lock = co_await lock_settled(state, app);
    if (!lock) {
      result = std::unexpected(err(lock.error()));
    } else {
      result = co_await enter_locked(state, app, *route, stack);
    }
  }
  // By now `enter_locked` has returned and its claim on the server is gone; a claim still held
  // would count as a user and keep the server running.
  if (!result) co_await stop_server_if_unused(state);
  co_return result;
}

}  // namespace

// The order is fixed: claim the server, start it, plan, write and commit, then announce. The
// server has to run before the write, because the files receive its port. A failure up to the
// write returns with the old mode record in force.
asio::awaitable<TextResult<void>> enter_locked(const AppState& state, AppType app,
                                               const std::optional<Provider>& route, bool stack) {
  if (!state.proxy) co_return std::unexpected(std::string("代理服务不可用 (the proxy service is not available)"));
  // This enter uses the server from before it looks at it until it returns: by then its mode
  // record is committed (the server is in use) or it failed (the caller's stop check decides).
  services::proxy::ProxyService::UseClaim claim = co_await state.proxy->claim_use();
  if (!state.proxy->is_running()) {
    auto started = co_await state.proxy->start();
    if (!started) co_return std::unexpected(std::move(started).error());
  }

  auto planned = co_await plan_on_pool(state, app, route, stack);
  if (!planned) co_return std::unexpected(std::move(planned).error());
  // Refers into `planned`, which lives in the coroutine's frame, so it stays valid across the
  // suspensions below.
  EnterPlan& plan = *planned;

  // The last step that can fail the enter. Once it succeeds the mode is committed, and what
  // follows only informs the server, the tray and the user.
  auto rewritten = co_await write_proxy(state, app, "enter", plan.route, plan.snapshot, plan.next, plan.stack_update);
  if (!rewritten) co_return std::unexpected(std::move(rewritten).error());

  // The aggregation flag counts only if the tool was in proxy mode: a direct tool whose flag was
  // still on is logged as "直连", not "聚合".
  const std::string_view old_word = !plan.old.is_proxy() ? "直连" : (plan.was_aggregated ? "聚合" : "路由");
  const std::string_view new_word = stack ? "聚合" : "路由";
  logger()->info("[MODE] {} {}：{} → {}，路由 {}，客户端配置{}", as_str(app), "enter", old_word, new_word, plan.route.id,
                 *rewritten ? "已重写" : "没变，未重写");

  state.proxy->set_active_target(app, plan.route);
  // The tool's mode is recorded now; the start's own notice may have come before it.
  state.proxy->notify_tray();
  // Both conditions are needed: an official provider that supports the takeover is routed without
  // a warning.
  if (plan.route.category == "official" &&
      !services::provider::official_provider_supports_proxy_takeover(state, app, plan.route)) {
    boost::json::object payload;
    payload["appType"] = as_str(app);
    payload["providerName"] = plan.route.name;
    boost::json::value event_payload(std::move(payload));
    state.proxy->emit(kOfficialWarningEvent, std::move(event_payload));
  }
  // The check runs on this coroutine's executor as a background task, so the enter returns without
  // waiting for it.
  const auto executor = co_await asio::this_coro::executor;
  spawn_loopback_check(executor, state, app, true);
  co_return TextResult<void>{};
}

asio::awaitable<TextResult<void>> enter_with_route(const AppState& state, AppType app,
                                                   const std::optional<std::string>& route_id, bool stack) {
  // The log needs a word for the target even when no id was given, as the route actually chosen is
  // not known out here.
  const std::string target = route_id ? *route_id : std::string("沿用上次");
  auto result = co_await try_enter_with_route(state, app, route_id, stack);
  if (!result) {
    // The one place where a failed enter is logged, so refusals before the lock and failures under
    // it leave the same kind of line.
    logger()->error("[MODE] {} 进入{}模式失败（路由目标 {}）: {}", as_str(app), stack ? "聚合" : "路由", target,
                    error_for_log(result.error()));
  }
  co_return result;
}

asio::awaitable<TextResult<void>> exit(const AppState& state, AppType app) {
  if (auto routable = require_proxy_app(app); !routable) co_return routable;
  {
    auto lock = co_await lock_settled(state, app);
    if (!lock) co_return std::unexpected(err(lock.error()));
    auto left = co_await exit_on_pool(state, app);
    // A failed leave ends here: the tray is not told, the breakers stay, and the server is not
    // stopped, since the tool's files may still point at it.
    if (!left) co_return left;
  }
  if (state.proxy) state.proxy->notify_tray();
  if (state.proxy) {
    auto forgotten = co_await state.proxy->forget_circuit_breakers(app);
    // Only logged: the tool has already left, so a failure to clean up must not make the leave
    // look failed.
    if (!forgotten) logger()->warn("清除 {} 健康状态失败: {}", as_str(app), err(forgotten.error()));
  }
  co_await stop_server_if_unused(state);
  co_return TextResult<void>{};
}

// Enters the tools one after another, so the first one starts the server and the next ones find it
// running. The list is taken by value and lives in the coroutine's frame.
asio::awaitable<TextResult<void>> resume_recorded(const AppState& state, std::vector<AppType> apps) {
  std::vector<std::string> failures;
  const std::optional<std::string> recorded_route;  // none: each tool's recorded route
  for (AppType app : apps) {
    auto recorded = co_await recorded_on_pool(app);
    if (!recorded) {
      // A record that cannot be read counts as this tool's failure and does not keep the remaining
      // tools from being tried.
      failures.push_back(fmt::format("{}: {}", as_str(app), recorded.error()));
      continue;
    }
    if (!recorded->proxy) continue;
    auto resumed = co_await enter_with_route(state, app, recorded_route, recorded->stack);
    if (!resumed) {
      // The tray is told which kind of route could not be restored; the returned text only names
      // the tool and the reason.
      tray::report::attach_failed(app, recorded->stack ? tray::report::RouteKind::Aggregation
                                                       : tray::report::RouteKind::Routing);
      failures.push_back(fmt::format("{}: {}", as_str(app), resumed.error()));
    }
  }
  if (!failures.empty()) co_return std::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
  co_return TextResult<void>{};
}

asio::awaitable<void> stop_server_if_unused(const AppState& state) {
  if (!state.proxy) co_return;
  std::function<bool()> in_use = any_tool_in_proxy_mode();
  // Passes the question, not an answer: a result worked out here could be outdated by an enter
  // before the server is actually stopped.
  auto stopped = co_await state.proxy->stop_if_unused(std::move(in_use));
  if (!stopped) logger()->warn("停止代理服务失败: {}", stopped.error());
}

}  // namespace vevodaz::mode::controller
