// mode::controller: takes a routable tool (claude, claude-desktop, codex, gemini, grokbuild) over
// to the local proxy and gives it back. Entering rewrites the tool's files in proxy form (the
// proxy's origin and the placeholder key) through the write journal and records mode, attachment,
// route and contract in live-state.json in the same commit; leaving writes the direct form of the
// tool's current provider back and drops the contract, keeping the route id for the next enter.
//
//   auto entered = co_await mode::controller::enter_with_route(state, AppType::Gemini, "p1", false);
//   if (!entered) show(entered.error());            // a text, shown as it is
//   auto left = co_await mode::controller::exit(state, AppType::Gemini);
//
// Errors are texts: an engine error becomes its display text (`err`); the controller's own
// refusals are fixed texts. A refusal before the lock (tool not routable, aggregation for a tool
// without it, route id without a row, official provider named as route) changes nothing and
// starts nothing.
//
// The server: the first enter starts the proxy server; after a failed enter and after every leave
// `stop_server_if_unused` stops it once no tool uses it. "No tool uses it" is decided and acted on
// in one step under the proxy service's lifecycle lock, and an enter counts as a user from before
// it looks at the server until its mode record is committed (or it failed), so a leave of one
// tool never closes the port another tool's enter is about to write into its files.
//
// Locks, outermost first: the tool's switch lock (`lock_settled`, which also settles the tool's
// unfinished journalled write), the live engine's writer lock of the tool (held by each journalled
// write), the live-state lock (one load-change-save). The switch lock is released before the
// server is stopped. Different tools never block each other.
//
// Every coroutine here takes its arguments by reference: the caller keeps them alive until the
// operation completes (detached work, the loopback check, copies what it needs).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/live/project/claude.h"
#include "engine/mode/env_switch.h"
#include "engine/mode/live_state.h"
#include "engine/mode/stack.h"
#include "engine/services/provider/mode_controller.h"

namespace vevodaz::mode::controller {

template <typename T>
using TextResult = std::expected<T, std::string>;

// The display text of an engine error.
std::string err(const AppError& error);

// ---- Guards: each refuses with a fixed text and changes nothing ----

// Nothing for the five routable tools; "{} 不支持本地路由" (tool name) for every other tool.
TextResult<void> require_proxy_app(AppType app);
// An official provider (category exactly "official") cannot be a route, except Codex's official
// provider for codex: "代理模式下不能切换到官方供应商 (Cannot switch to an official provider in proxy mode)".
TextResult<void> reject_unsupported_official(AppType app, const Provider& provider);
// Whether the provider may join the tool's aggregation: never an official account ("官方账号不能加入聚合
// (An official account cannot join the aggregation)"); Codex and Claude Desktop members must pass
// their writer's check (its error's text).
TextResult<void> check_stack_member(AppType app, const Provider& provider);
// Gives the provider its stack key and appends it to the members unless already there; a provider
// `check_stack_member` refuses leaves the stack unchanged.
void add_default(AppType app, StackState& stack, const Provider& provider);

// ---- Lookups: engine errors as texts ----

// mode::operation::commit_target in the engine directory for the tool.
TextResult<void> commit_state(const AppState& state, AppType app, const PendingTarget& target);
// The tool's stack as live-state.json holds it.
TextResult<StackState> settled_stack(AppType app);
// (mode record, route provider) when the tool is in proxy mode, attached, with a route whose row
// exists; none otherwise.
TextResult<std::optional<std::pair<ModeState, Provider>>> attached_route(const AppState& state, AppType app);
// The row of the record's route id (none without a route id or row).
TextResult<std::optional<Provider>> route_provider(const AppState& state, AppType app, const ModeState& mode);
// The tool's current provider.
TextResult<std::optional<Provider>> direct_provider(const AppState& state, AppType app);
// The tool's provider row `id` (none when there is no such row).
TextResult<std::optional<Provider>> provider(const AppState& state, AppType app, std::string_view id);
// The stack's publishing members for the route provider (mode::stack::published_members).
TextResult<std::vector<stack::Member>> published_members(const AppState& state, AppType app,
                                                         const StackState& stack, const Provider& route);

// ---- The live snapshot ----

// Who owns the Codex live files now, as `LiveNow::codex_owner` derives it. The pointers view into
// the snapshot it came from.
struct CodexOwner {
  enum class Kind { None, Direct, Proxy };
  Kind kind = Kind::None;
  const Provider* provider = nullptr;  // Direct: the provider; Proxy: the route provider, if any
  const Contract* contract = nullptr;  // Proxy: the recorded contract
};

// What the tool's live files hold now, as the engine's own records tell it. Taken under the
// tool's switch lock; stale once the operation writes the files or commits a record.
struct LiveNow {
  // Attached: the files point at the proxy (provider = the route provider, else the current one;
  // contract = the one recorded with the last proxy-form write). Not attached: the files hold the
  // direct form of `provider`, the tool's current provider.
  bool attached = false;
  std::optional<Provider> provider;
  std::optional<Contract> contract;

  static TextResult<LiveNow> of(const AppState& state, AppType app, const ModeState& mode);
  // Attached, a contract recorded, and its key equals `key` byte for byte.
  bool has_contract(std::string_view key) const;
  CodexOwner codex_owner() const;
  // The Claude env entries the settings file's current owner owns alone: the recorded contract's
  // exclusive map while attached with one, else the provider's projection; none without either.
  std::optional<live::project::ClaudeProjection> claude_exclusive_owner() const;
};

// ---- Contracts ----

// The finished Claude Code proxy form and its contract.
struct ClaudeForm {
  live::project::ClaudeProjection form;
  Contract contract;
};
// Builds the Claude Code proxy form of `provider` at `origin`: the model picker of the published
// models of an aggregation, its context-size entry, and the feature switches taken over from the
// members. Pure; never fails.
ClaudeForm claude_contract(const Provider& provider, std::string_view origin,
                           const std::vector<stack::StackModel>& models,
                           const std::optional<stack::StackModel>& route_default,
                           const std::vector<Provider>& members);

// ---- Proxy-form and direct writes (the caller holds the switch lock, journal settled) ----

// Writes the tool's files in proxy form for `route` (unless the recorded contract already matches
// and the files are attached) and commits `record` (with the contract set here) and `stack_update`
// as the last step of the journalled write. Answers whether any file was rewritten. `label` names
// the journal operation: "enter", "route" or "stack".
[[nodiscard]] boost::asio::awaitable<TextResult<bool>> write_proxy(const AppState& state, AppType app,
                                                                   std::string_view label, const Provider& route,
                                                                   const LiveNow& snapshot, const ModeState& record,
                                                                   const std::optional<StackState>& stack_update);
// Writes the direct form of the tool's current provider back (or only clears the key fields when
// it cannot be written) and commits `record`. Used by `exit_locked`.
TextResult<void> write_direct(const AppState& state, AppType app, std::string_view label, const LiveNow& snapshot,
                              const ModeState& record);

// ---- Entering and leaving ----

// Takes the tool over to the local route: `route_id` names the route provider (none: the recorded
// route, else the current provider); `stack` turns the tool's aggregation on (claude,
// claude-desktop and codex only) or off. Starts the server first when it is not running.
[[nodiscard]] boost::asio::awaitable<TextResult<void>> enter_with_route(const AppState& state, AppType app,
                                                                        const std::optional<std::string>& route_id,
                                                                        bool stack);
// The body of an enter, under the held switch lock.
[[nodiscard]] boost::asio::awaitable<TextResult<void>> enter_locked(const AppState& state, AppType app,
                                                                    const std::optional<Provider>& route, bool stack);
// Gives the tool back to its direct provider; then forgets its breakers and stops the server when
// no tool uses it.
[[nodiscard]] boost::asio::awaitable<TextResult<void>> exit(const AppState& state, AppType app);
// The body of a leave, under the held switch lock.
TextResult<void> exit_locked(const AppState& state, AppType app);
// Stops the proxy server when no routable tool is in proxy mode and no enter is in progress; a
// failure is logged ("停止代理服务失败: {}"), never returned.
[[nodiscard]] boost::asio::awaitable<void> stop_server_if_unused(const AppState& state);

// Brings back, at start-up, proxy mode for each tool of `apps` that live-state.json records in
// proxy mode: each is entered again with its recorded route and aggregation, so the server runs
// and the tool's files follow its port. Tools in direct mode are left alone. Every tool is tried;
// the failures come back together as one text, "{tool}: {why}" joined by "; ".
[[nodiscard]] boost::asio::awaitable<TextResult<void>> resume_recorded(const AppState& state,
                                                                       std::vector<AppType> apps);

// ---- Neighbours (built beside the controller) ----

// Starts the loopback check of an entered tool on `executor` as a background task of the proxy
// service (`ProxyService::shutdown_tasks` cancels it and waits for it); copies what it needs.
void spawn_loopback_check(const boost::asio::any_io_executor& executor, const AppState& state, AppType app,
                          bool announce);

// The event sent when a route provider of category "official" is taken over.
inline constexpr std::string_view kOfficialWarningEvent = "proxy-official-warning";

}  // namespace vevodaz::mode::controller
