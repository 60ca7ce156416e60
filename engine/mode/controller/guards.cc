// The controller's guards, lookups and live snapshot (controller.h).
#include <fmt/format.h>

#include "engine/database/database.h"
#include "engine/mode/controller/controller.h"
#include "engine/mode/current.h"
#include "engine/mode/operation.h"
#include "engine/mode/state.h"
#include "engine/proxy/providers/codex.h"
#include "engine/services/provider/codex/direct.h"
#include "engine/tools/claude_desktop_config.h"

namespace vevodaz::mode::controller {
namespace {

constexpr std::string_view kOfficialRouteRefused =
    "代理模式下不能切换到官方供应商 (Cannot switch to an official provider in proxy mode)";
constexpr std::string_view kOfficialMemberRefused =
    "官方账号不能加入聚合 (An official account cannot join the aggregation)";

// An exact, case-sensitive match: a category of "Official", or none at all, does not count.
bool is_official_category(const Provider& provider) { return provider.category == "official"; }

bool is_codex_official(const Provider& provider) {
  return proxy::providers::codex::is_codex_official_provider(provider);
}

}  // namespace

std::string err(const AppError& error) { return error.to_string(); }

TextResult<void> require_proxy_app(AppType app) {
  if (app_type_in(kLocalRouteAppTypes, app)) return {};
  return std::unexpected(fmt::format("{} 不支持本地路由", as_str(app)));
}

// Codex is the one tool whose official rows can pass, and there the settings decide too: an
// official row with empty auth gets through, while one holding an OPENAI_API_KEY is refused.
TextResult<void> reject_unsupported_official(AppType app, const Provider& provider) {
  if (!is_official_category(provider)) return {};
  if (app == AppType::Codex && is_codex_official(provider)) return {};
  return std::unexpected(std::string(kOfficialRouteRefused));
}

// Stricter than the route check: a Codex official account that reject_unsupported_official lets
// through is refused here, and so is a row that is_codex_official recognises without the category.
// The official test runs first, so such an account gets that message and not one about its
// settings.
TextResult<void> check_stack_member(AppType app, const Provider& provider) {
  if (is_official_category(provider) || (app == AppType::Codex && is_codex_official(provider))) {
    return std::unexpected(std::string(kOfficialMemberRefused));
  }
  if (app == AppType::Codex) {
    // A member whose settings do not project could never be written into the stack's config.toml.
    if (auto valid = services::provider::codex_direct::check_stack_member(provider); !valid) {
      return std::unexpected(err(valid.error()));
    }
  }
  if (app == AppType::ClaudeDesktop) {
    if (auto valid = claude_desktop_config::validate_proxy_provider(provider); !valid) {
      return std::unexpected(err(valid.error()));
    }
    // The routes themselves are not used; they are built to learn whether they can be, and the
    // failure text becomes the refusal.
    if (auto routes = claude_desktop_config::configured_proxy_model_routes(provider); !routes) {
      return std::unexpected(err(routes.error()));
    }
  }
  return {};
}

// A refused provider leaves both keys and members as they were, and the caller is not told. The
// check has to precede allocate_key, or a refused provider would be left with a key. Adding p1
// twice leaves one member.
void add_default(AppType app, StackState& stack, const Provider& provider) {
  if (!check_stack_member(app, provider)) return;
  (void)stack::allocate_key(stack, provider);
  if (!stack.is_member(provider.id)) stack.members.push_back(provider.id);
}

TextResult<void> commit_state(const AppState& state, AppType app, const PendingTarget& target) {
  if (auto done = operation::commit_target(*state.db, state::engine_dir(), as_str(app), target); !done) {
    return std::unexpected(err(done.error()));
  }
  return {};
}

TextResult<StackState> settled_stack(AppType app) {
  auto stack = state::stack(state::engine_dir(), as_str(app));
  if (!stack) return std::unexpected(err(stack.error()));
  return std::move(*stack);
}

// There are three outcomes: an error when the read fails, an empty optional when no row has the
// id, and the row. Callers must test both layers, as attached_route does.
TextResult<std::optional<Provider>> provider(const AppState& state, AppType app, std::string_view id) {
  auto row = state.db->get_provider_by_id(id, app);
  if (!row) return std::unexpected(err(row.error()));
  return std::move(*row);
}

TextResult<std::optional<Provider>> route_provider(const AppState& state, AppType app, const ModeState& mode) {
  if (!mode.proxy_route) return std::optional<Provider>();
  return provider(state, app, *mode.proxy_route);
}

TextResult<std::optional<Provider>> direct_provider(const AppState& state, AppType app) {
  auto current = current::direct_provider(*state.db, app);
  if (!current) return std::unexpected(err(current.error()));
  return std::move(*current);
}

TextResult<std::optional<std::pair<ModeState, Provider>>> attached_route(const AppState& state, AppType app) {
  using Answer = std::optional<std::pair<ModeState, Provider>>;
  ModeState mode = current::mode_state(app);
  // Proxy mode alone is not enough: the tool must be attached and a route set. Otherwise the
  // answer is empty, the same as for a route whose row is gone.
  if (!mode.is_proxy() || !mode.attached || !mode.proxy_route) return Answer();
  auto row = provider(state, app, *mode.proxy_route);
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return Answer();
  return Answer(std::in_place, std::move(mode), std::move(**row));
}

TextResult<std::vector<stack::Member>> published_members(const AppState& state, AppType app,
                                                         const StackState& stack, const Provider& route) {
  auto members = stack::published_members(*state.db, app, stack, std::optional<std::string>(route.id));
  if (!members) return std::unexpected(err(members.error()));
  return std::move(*members);
}

// ---- LiveNow ----

TextResult<LiveNow> LiveNow::of(const AppState& state, AppType app, const ModeState& mode) {
  LiveNow now;
  now.attached = mode.attached;
  // A contract on a mode that is not attached is left out of the snapshot.
  if (mode.attached) {
    now.contract = mode.contract;
    if (mode.proxy_route) {
      auto row = controller::provider(state, app, *mode.proxy_route);
      if (!row) return std::unexpected(std::move(row).error());
      now.provider = std::move(*row);
    }
    // With no route, or a route whose row is gone, control falls through to the current direct
    // provider, while attached and contract keep the values set above.
    if (now.provider) return now;
  }
  auto current = direct_provider(state, app);
  if (!current) return std::unexpected(std::move(current).error());
  now.provider = std::move(*current);
  return now;
}

bool LiveNow::has_contract(std::string_view key) const {
  return attached && contract && contract->key == key;
}

// The result points into this snapshot, which must stay alive and unchanged while the owner is
// used. A contract takes precedence, and the provider pointer may then be null. Attached without a
// contract counts as Direct if there is a provider.
CodexOwner LiveNow::codex_owner() const {
  const Provider* p = provider ? &*provider : nullptr;
  if (attached && contract) return CodexOwner{CodexOwner::Kind::Proxy, p, &*contract};
  if (p) return CodexOwner{CodexOwner::Kind::Direct, p, nullptr};
  return CodexOwner{};
}

// A contract supplies just the exclusive entries and leaves the rest of the projection at its
// defaults. Empty means there was neither a contract nor a provider.
std::optional<live::project::ClaudeProjection> LiveNow::claude_exclusive_owner() const {
  if (attached && contract) {
    live::project::ClaudeProjection owned;
    owned.exclusive = contract->exclusive;
    return owned;
  }
  if (provider) return live::project::ClaudeProjection::of(provider->settings_config);
  return std::nullopt;
}

}  // namespace vevodaz::mode::controller
