#include "engine/mode/controller/codex_proxy.h"

#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/services/provider/codex/direct.h"
#include "engine/services/provider/codex/official_models.h"
#include "engine/tools/modules.h"

namespace vevodaz::mode::controller {
namespace {

namespace asio = boost::asio;
namespace codex_direct = services::provider::codex_direct;

codex_direct::Outgoing outgoing_of(const LiveNow& snapshot) {
  const CodexOwner owner = snapshot.codex_owner();
  switch (owner.kind) {
    case CodexOwner::Kind::Proxy: {
      std::optional<Provider> provider;
      if (owner.provider) provider = *owner.provider;
      return codex_direct::Outgoing::recorded(std::move(provider), *owner.contract);
    }
    case CodexOwner::Kind::Direct:
      return codex_direct::Outgoing::of(owner.provider);
    case CodexOwner::Kind::None:
      break;
  }
  return codex_direct::Outgoing::of(nullptr);
}

struct CodexWrite {
  AppState state;
  std::string label;
  Provider route;
  LiveNow snapshot;
  ModeState record;
  std::optional<StackState> stack_update;
  std::string base_url;
};

TextResult<bool> write_sync(const CodexWrite& w) {
  TextResult<StackState> stack = w.stack_update ? TextResult<StackState>(*w.stack_update) : settled_stack(AppType::Codex);
  if (!stack) return std::unexpected(std::move(stack).error());
  auto members = published_members(w.state, AppType::Codex, *stack, w.route);
  if (!members) return std::unexpected(std::move(members).error());
  const bool stacked = !members->empty();
  const codex_direct::Outgoing outgoing = outgoing_of(w.snapshot);
  const codex_direct::WriteTarget target = codex_direct::WriteTarget::route(w.route, w.base_url, std::move(*members));
  auto& manager = *tools::of(w.state).codex_oauth;
  auto prepared = codex_direct::prepare(manager, outgoing, target);
  if (!prepared) return std::unexpected(err(prepared.error()));
  if (codex_direct::needs_official_rows(w.route, stacked)) {
    // The catalog of a stacked official route lists the official models of the login Codex will
    // use after this write; we already run on the blocking pool, so the fetch may block here.
    auto login = codex_direct::predicted_official_login(*w.state.db, outgoing, target, *prepared);
    if (!login) return std::unexpected(err(login.error()));
    prepared->native_rows = codex_direct::NativeRowsFetch{services::provider::codex_official_models::rows_for_switch(*login)};
  }
  auto planned = codex_direct::plan(*w.state.db, outgoing, target, *prepared);
  if (!planned) return std::unexpected(err(planned.error()));
  const bool unchanged = w.snapshot.has_contract(planned->contract.key);
  PendingTarget commit;
  ModeState record = w.record;
  record.contract = planned->contract;
  commit.state = std::move(record);
  commit.stack = w.stack_update;
  if (unchanged) {
    if (auto done = commit_state(w.state, AppType::Codex, commit); !done) return std::unexpected(std::move(done).error());
    return false;
  }
  auto done = codex_direct::run(*w.state.db, w.label, *planned, *prepared, std::move(commit));
  if (!done) return std::unexpected(err(done.error()));
  return true;
}

// Not a coroutine: the lambda is built here (see engine/core/blocking.h).
asio::awaitable<TextResult<bool>> write_on_pool(std::shared_ptr<const CodexWrite> w) {
  return run_blocking([w] { return write_sync(*w); });
}

}  // namespace

asio::awaitable<TextResult<bool>> write_codex_proxy(const AppState& state, std::string_view label,
                                                    const Provider& route, const LiveNow& snapshot,
                                                    const ModeState& record, const std::optional<StackState>& stack_update,
                                                    const std::string& origin) {
  auto w = std::make_shared<CodexWrite>();
  w->state = state;
  w->label = std::string(label);
  w->route = route;
  w->snapshot = snapshot;
  w->record = record;
  w->stack_update = stack_update;
  w->base_url = fmt::format("{}/v1", origin);
  co_return co_await write_on_pool(std::move(w));
}

TextResult<void> write_codex_direct(const AppState& state, std::string_view label, const LiveNow& snapshot,
                                    const Provider* provider, const PendingTarget& target) {
  auto& manager = *tools::of(state).codex_oauth;
  auto done = codex_direct::write_direct(*state.db, manager, label, outgoing_of(snapshot), provider, target);
  if (!done) return std::unexpected(err(done.error()));
  return {};
}

}  // namespace vevodaz::mode::controller
