/*
 * Keeps a tool's recorded route and stack, its client files and the running proxy in step while
 * the tool is proxied. The `_locked` functions expect the caller to hold the tool's switch lock;
 * the others take it through `lock_settled` and hold it to their end. Changes are made on copies
 * of the settled state, then go through `write_proxy` when the files are attached or
 * `commit_state` when they are not. The proxy's active target moves after that step succeeds, so a
 * failed change leaves the proxy on its old provider.
 */
#include "engine/mode/controller/route.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/mode/current.h"
#include "engine/mode/stack.h"
#include "engine/mode/state.h"
#include "engine/services/provider/codex/direct.h"
#include "engine/services/provider/codex/official_models.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/proxy/proxy_service.h"

namespace vevodaz::mode::controller {
namespace {

namespace official = services::provider::codex_official_models;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("mode::controller");
  return l;
}

bool has_stack(AppType app) {
  return app == AppType::Claude || app == AppType::ClaudeDesktop || app == AppType::Codex;
}

// Does nothing when the state carries no proxy service, so a route can be recorded without one.
void set_active_target(const AppState& state, AppType app, const Provider& provider) {
  if (state.proxy) state.proxy->set_active_target(app, provider);
}

// The reason words of the official list's sources, as the front end reads them.
std::string_view reason_word(official::OfficialSkip skip) {
  // With no default label, a compiler that warns about switches can point out an unhandled
  // enumerator. The return after the switch covers a value outside the enumeration.
  switch (skip) {
    case official::OfficialSkip::NoLogin: return "noLogin";
    case official::OfficialSkip::Stale: return "loginStale";
    case official::OfficialSkip::MissingIdentity: return "loginIncomplete";
    case official::OfficialSkip::NoClientVersion: return "noVersion";
    case official::OfficialSkip::FetchFailed: return "fetchFailed";
    case official::OfficialSkip::InvalidList: return "invalidList";
  }
  return "fetchFailed";
}
std::string_view cause_word(official::BundledSkip skip) {
  switch (skip) {
    case official::BundledSkip::NoCli: return "noCli";
    case official::BundledSkip::NoOutput: return "cliFailed";
    case official::BundledSkip::NoUsableModel: return "nothingUsable";
  }
  return "cliFailed";
}

// The tool's Pending record's published flag, for a failed stack change.
bool published_pending(AppType app) {
  // Read after a failure has already happened, so a journal that can't be read is logged and
  // counts as not published instead of replacing the first error.
  auto pending = state::pending(state::engine_dir(), as_str(app));
  if (!pending) {
    logger()->warn("读取 {} 的写前意图失败: {}", as_str(app), err(pending.error()));
    return false;
  }
  return *pending && (*pending)->published;
}

boost::asio::awaitable<TextResult<std::optional<std::string>>> set_stack_member_locked(const AppState& state,
                                                                                        AppType app,
                                                                                        const std::string& id,
                                                                                        bool add) {
  auto settled = settled_stack(app);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  // The edit is made on a copy and compared with the settled stack further down, so a request that
  // changes nothing publishes nothing. Adding "b" to members {"b"} ends there.
  StackState changed = *settled;
  if (add) {
    auto row = provider(state, app, id);
    if (!row) co_return std::unexpected(std::move(row).error());
    if (!*row) co_return std::unexpected(fmt::format("供应商不存在: {}", id));
    if (auto accepted = check_stack_member(app, **row); !accepted) co_return std::unexpected(accepted.error());
    // The key is allocated even for an existing member, while the id is appended only if absent,
    // which keeps members free of duplicates.
    stack::allocate_key(changed, **row);
    if (!changed.is_member(id)) changed.members.push_back(id);
  } else {
    const ModeState mode = current::mode_state(app);
    // The route must stay a member while aggregation is on in proxy mode. With route "a" and
    // members {"a", "b"}, removing "a" is refused and removing "b" goes through; with aggregation
    // off, "a" may leave too.
    if (changed.enabled && mode.is_proxy() && mode.proxy_route == id) {
      co_return std::unexpected(std::string(kDefaultMemberRemoval));
    }
    // Only the membership goes. The key stays in the stack, so a provider that comes back is
    // reached under the same key as before.
    std::erase(changed.members, id);
  }
  if (changed != *settled) {
    auto published = co_await publish_stack(state, app, std::move(changed));
    if (!published) co_return std::unexpected(std::move(published).error());
  }
  if (app != AppType::Codex) co_return std::optional<std::string>();
  // The stack is read again because the notice describes what is now recorded. The change has
  // already succeeded here, so a failed read means no notice, not an error.
  auto now = settled_stack(app);
  if (!now) co_return std::optional<std::string>();
  auto notice = codex_stack_notice_with_reasons(state, *now);
  if (!notice) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(notice->code));
}

}  // namespace

namespace async {

boost::asio::awaitable<TextResult<RouteSwitch>> switch_route_locked(const AppState& state, AppType app,
                                                                    const Provider& provider) {
  const ModeState old = current::mode_state(app);
  if (!old.is_proxy()) co_return std::unexpected(fmt::format("{} 不在代理模式", as_str(app)));
  ModeState next = old;
  next.proxy_route = provider.id;

  auto settled = settled_stack(app);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  StackState with_route = *settled;
  if (with_route.enabled) add_default(app, with_route, provider);
  // Stays empty when the provider was already a member or may not join, which leaves the recorded
  // stack as it is.
  std::optional<StackState> update;
  if (with_route != *settled) update = std::move(with_route);

  bool rewritten = false;
  if (old.attached) {
    // The snapshot is taken for the old mode, since that is what the files on disk still reflect;
    // `next` describes what they are to become.
    auto snapshot = LiveNow::of(state, app, old);
    if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
    auto written = co_await write_proxy(state, app, "route", provider, *snapshot, next, std::move(update));
    if (!written) co_return std::unexpected(std::move(written).error());
    rewritten = *written;
  } else {
    PendingTarget target;
    target.state = next;
    target.stack = std::move(update);
    if (auto committed = commit_state(state, app, target); !committed) {
      co_return std::unexpected(std::move(committed).error());
    }
  }

  // A repeated switch is silent: b → b with no rewrite logs nothing, while b → b after the
  // provider's row changed logs the rewrite.
  if (rewritten || old.proxy_route != next.proxy_route) {
    logger()->info("[MODE] {} {}：{}模式路由 {} → {}，客户端配置{}", as_str(app), "route",
                   settled->enabled ? "聚合" : "路由", old.proxy_route.value_or("（无）"), provider.id,
                   rewritten ? "已重写" : "没变，未重写");
  }
  // Runs even when neither the route nor the files changed, so repeating a switch also brings the
  // proxy back to this provider.
  set_active_target(state, app, provider);
  RouteSwitch result;
  result.rewritten = rewritten;
  // Unattached is tested first because the stack flag says nothing about files that aren't in
  // proxy form. An attached tool with aggregation on gives Stack, otherwise Route.
  result.client_form = !old.attached ? ClientForm::Unattached : settled->enabled ? ClientForm::Stack : ClientForm::Route;
  co_return result;
}

boost::asio::awaitable<TextResult<void>> resync_saved_row_locked(const AppState& state, AppType app,
                                                                 const Provider& provider) {
  const ModeState mode = current::mode_state(app);
  if (!mode.is_proxy()) co_return TextResult<void>{};
  // The route is checked before membership, since it may be a member as well. This path passes on
  // the row just saved, so the files and the proxy both take its new settings.
  if (mode.proxy_route == provider.id) {
    auto switched = co_await switch_route_locked(state, app, provider);
    if (!switched) co_return std::unexpected(std::move(switched).error());
    co_return TextResult<void>{};
  }
  // An unreadable stack is logged and the call still succeeds, leaving the client files as they
  // were.
  auto member = stack::is_member(app, provider.id);
  if (!member) {
    logger()->warn("读取 {} 的 Stack 模型失败: {}", as_str(app), err(member.error()));
    co_return TextResult<void>{};
  }
  if (!*member) co_return TextResult<void>{};
  // A member's row affects the files but not the route, so the current route is projected again
  // instead of `provider`.
  co_return co_await resync_route_locked(state, app);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, StackMemberFailure>> set_stack_member(
    const AppState& state, AppType app, std::string provider_id, bool add) {
  // Checked before the lock, so an unsupported tool is refused without waiting for a switch in
  // progress.
  if (!has_stack(app)) {
    co_return std::unexpected(StackMemberFailure{
        fmt::format("{0} 不支持聚合的模型 ({0} does not support aggregated models)", as_str(app)), false});
  }
  auto lock = co_await lock_settled(state, app);
  if (!lock) co_return std::unexpected(StackMemberFailure{err(lock.error()), false});
  auto changed = co_await set_stack_member_locked(state, app, provider_id, add);
  // The journal is read while the lock is still held, so the flag describes this failed change and
  // not a later operation's write.
  if (!changed) co_return std::unexpected(StackMemberFailure{std::move(changed).error(), published_pending(app)});
  co_return std::move(*changed);
}

}  // namespace async

boost::asio::awaitable<TextResult<void>> resync_route_locked(const AppState& state, AppType app) {
  auto attached = attached_route(state, app);
  if (!attached) co_return std::unexpected(std::move(attached).error());
  if (!*attached) co_return TextResult<void>{};
  const Provider route = (*attached)->second;
  // Old and new route are the same here, so the switch comes down to rewriting files that are
  // behind and setting the proxy's target again.
  auto switched = co_await async::switch_route_locked(state, app, route);
  if (!switched) co_return std::unexpected(std::move(switched).error());
  co_return TextResult<void>{};
}

boost::asio::awaitable<TextResult<void>> resync_route(const AppState& state, AppType app) {
  auto lock = co_await lock_settled(state, app);
  if (!lock) co_return std::unexpected(err(lock.error()));
  co_return co_await resync_route_locked(state, app);
}

boost::asio::awaitable<TextResult<void>> publish_stack(const AppState& state, AppType app, StackState stack) {
  auto attached = attached_route(state, app);
  if (!attached) co_return std::unexpected(std::move(attached).error());
  // With no attached route there are no files to project. The target carries the stack alone, so
  // the recorded mode and route stay untouched.
  if (!*attached) {
    PendingTarget target;
    target.stack = std::move(stack);
    co_return commit_state(state, app, target);
  }
  const ModeState mode = (*attached)->first;
  const Provider route = (*attached)->second;
  auto snapshot = LiveNow::of(state, app, mode);
  if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
  // The same mode serves as the current and the next state: the stack changes, the route doesn't,
  // and the proxy's target needs no update. The returned flag is dropped because files that needed
  // no rewrite are a success too.
  auto written = co_await write_proxy(state, app, "stack", route, *snapshot, mode, std::move(stack));
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return TextResult<void>{};
}

boost::asio::awaitable<TextResult<bool>> record_failover_route(const AppState& state, AppType app,
                                                               std::string provider_id) {
  auto lock = co_await lock_settled(state, app);
  if (!lock) co_return std::unexpected(err(lock.error()));
  ModeState mode = current::mode_state(app);
  // Checked under the lock, because the mode or route may have changed while this call waited. If
  // another request already recorded the move to "b", this one returns false.
  if (!mode.is_proxy() || mode.proxy_route == provider_id) co_return false;
  auto settled = settled_stack(app);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  // A request begun before aggregation was turned on can still report its failover afterwards;
  // recording it would move the default route of the stack.
  if (settled->enabled) {
    logger()->info("[Failover] {} 在 Stack 模式，忽略进入之前的请求转移到 {} 的结果", as_str(app), provider_id);
    co_return false;
  }
  // The row is looked up before anything is committed, so a provider deleted in the meantime can't
  // become the route.
  auto row = provider(state, app, provider_id);
  if (!row) co_return std::unexpected(std::move(row).error());
  if (!*row) co_return std::unexpected(fmt::format("供应商不存在: {}", provider_id));
  mode.proxy_route = provider_id;
  if (auto committed = commit_state(state, app, PendingTarget::mode(std::move(mode))); !committed) {
    co_return std::unexpected(std::move(committed).error());
  }
  set_active_target(state, app, **row);
  co_return true;
}

// Order decides which notice wins: a route with its own catalog is reported before the official
// list's source is looked at, and that source matters only for an official route. An official
// route whose list came from the built-in source for lack of a login gives "officialModelsBundled"
// with reasons {"noLogin"}.
std::optional<CodexStackNotice> codex_stack_notice_with_reasons(const AppState& state, const StackState& stack) {
  auto attached = attached_route(state, AppType::Codex);
  if (!attached || !*attached) return std::nullopt;
  const Provider& route = (*attached)->second;
  auto members = published_members(state, AppType::Codex, stack, route);
  if (!members || members->empty()) return std::nullopt;
  namespace direct = services::provider::codex_direct;
  if (direct::route_owns_catalog(route)) return CodexStackNotice{"routeOwnsCatalog", {}};
  if (!direct::is_official(route)) return std::nullopt;
  const auto source = official::last_source();
  if (!source) return std::nullopt;
  if (const auto* built_in = std::get_if<official::SourceBuiltIn>(&*source)) {
    return CodexStackNotice{"officialModelsBundled", {std::string(reason_word(built_in->why))}};
  }
  // Both sources failed, so there are two reasons in fixed order: the official list's first, then
  // the built-in one's, such as {"fetchFailed", "noCli"}.
  if (const auto* unavailable = std::get_if<official::SourceUnavailable>(&*source)) {
    return CodexStackNotice{"officialModelsUnavailable",
                            {std::string(reason_word(unavailable->official)), std::string(cause_word(unavailable->bundled))}};
  }
  if (std::holds_alternative<official::SourceOutdated>(*source)) return CodexStackNotice{"officialModelsOutdated", {}};
  return std::nullopt;
}

boost::asio::awaitable<void> resync_codex_if_behind(const AppState& state) {
  // The flag is cleared before the work, not after it, so a list change that arrives during the
  // resync raises it again and isn't lost. Exchanging also lets just one of several concurrent
  // callers go on.
  if (!official::codex_resync_pending().exchange(false)) co_return;
  auto resynced = co_await resync_route(state, AppType::Codex);
  if (!resynced) {
    (void)official::codex_resync_pending().exchange(true);
    logger()->warn("Codex 官方模型列表更新后重写客户端文件失败，下次检查再试: {}", resynced.error());
  }
}

}  // namespace vevodaz::mode::controller
