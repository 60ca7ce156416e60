// Proxy-form client writes (controller.h): each tool's proxy form built from the route provider and
// the stack's published members, fingerprinted, and handed to the tool's own journalled writer.
#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/database/database.h"
#include "engine/live/project/gemini.h"
#include "engine/live/project/grok.h"
#include "engine/mode/contract.h"
#include "engine/mode/controller/codex_proxy.h"
#include "engine/mode/controller/controller.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/claude/official.h"
#include "engine/services/provider/gemini/direct.h"
#include "engine/services/provider/grok/direct.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tools/claude_desktop_config.h"

namespace vevodaz::mode::controller {
namespace {

namespace asio = boost::asio;
namespace provider_svc = services::provider;

// Everything the synchronous part of a proxy-form write needs, owned.
struct ProxyWrite {
  AppState state;
  AppType app = AppType::Claude;
  std::string label;
  Provider route;
  LiveNow snapshot;
  ModeState record;
  std::optional<StackState> stack_update;
  std::string origin;
};

PendingTarget target_of(const ProxyWrite& w, const Contract& contract) {
  PendingTarget target;
  ModeState record = w.record;
  record.contract = contract;
  target.state = std::move(record);
  target.stack = w.stack_update;
  return target;
}

std::vector<Provider> providers_of(const std::vector<stack::Member>& members) {
  std::vector<Provider> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.provider);
  return out;
}

TextResult<void> text_of(const Result<void>& done) {
  if (!done) return std::unexpected(err(done.error()));
  return {};
}

template <typename T>
TextResult<void> text_of(const Result<T>& done) {
  if (!done) return std::unexpected(err(done.error()));
  return {};
}

TextResult<bool> write_claude(const ProxyWrite& w, const StackState& stack) {
  auto members = published_members(w.state, w.app, stack, w.route);
  if (!members) return std::unexpected(std::move(members).error());
  const auto models = stack::claude_published(*members);
  const auto route_default = stack::claude_route_default(*members);
  ClaudeForm built = claude_contract(w.route, w.origin, models, route_default, providers_of(*members));
  const bool unchanged = w.snapshot.has_contract(built.contract.key);
  std::optional<live::JsonPatch> patch;
  if (!unchanged) {
    patch = live::project::claude::direct_patch(w.snapshot.claude_exclusive_owner(), built.form);
    provider_svc::claude_official::strip_from_patch(*patch);
  }
  auto done = provider_svc::claude_direct::run(*w.state.db, w.label, std::move(patch), target_of(w, built.contract));
  if (auto ok = text_of(done); !ok) return std::unexpected(std::move(ok).error());
  return !unchanged;
}

TextResult<bool> write_claude_desktop(const ProxyWrite& w, const StackState& stack) {
  auto members = published_members(w.state, w.app, stack, w.route);
  if (!members) return std::unexpected(std::move(members).error());
  const auto published = stack::desktop_published(*members);
  auto profile = claude_desktop_config::route_profile(*w.state.db, w.route, w.origin, published);
  if (!profile) return std::unexpected(err(profile.error()));
  const Contract contract = contract::claude_desktop(boost::json::value(*profile));
  const bool unchanged = w.snapshot.has_contract(contract.key);
  const std::optional<boost::json::object> written(std::move(*profile));
  auto done = claude_desktop_config::run(*w.state.db, w.label, !unchanged, written, target_of(w, contract));
  if (auto ok = text_of(done); !ok) return std::unexpected(std::move(ok).error());
  return !unchanged;
}

TextResult<bool> write_gemini(const ProxyWrite& w) {
  const auto projection = live::project::GeminiProjection::of(w.route.settings_config, false);
  const auto proxy = projection.proxy_contract(w.origin, kProxyPlaceholderKey);
  const Contract contract = contract::gemini(proxy.to_value());
  const bool unchanged = w.snapshot.has_contract(contract.key);
  std::optional<live::project::GeminiProjection> written;
  if (!unchanged) written = proxy;
  auto done = provider_svc::gemini_direct::run(*w.state.db, w.label, written, target_of(w, contract));
  if (auto ok = text_of(done); !ok) return std::unexpected(std::move(ok).error());
  return !unchanged;
}

TextResult<bool> write_grok(const ProxyWrite& w) {
  auto projection = provider_svc::grok_direct::projection(w.route);
  if (!projection) return std::unexpected(err(projection.error()));
  // Trailing slashes never reach the path: "http://h:p/" + "/grokbuild/v1" would double them.
  std::string_view origin = w.origin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  auto proxy = projection->proxy_contract(fmt::format("{}/grokbuild/v1", origin), kProxyPlaceholderKey);
  if (!proxy) return std::unexpected(err(proxy.error()));
  const Contract contract = contract::grok(proxy->to_value());
  const bool unchanged = w.snapshot.has_contract(contract.key);
  // The files hold a provider's direct form only while not attached: its tables are retired.
  const Provider* previous = (!w.snapshot.attached && w.snapshot.provider) ? &*w.snapshot.provider : nullptr;
  std::optional<live::project::GrokProjection> written;
  if (!unchanged) written = std::move(*proxy);
  auto done = provider_svc::grok_direct::run(*w.state.db, w.label, previous, written, target_of(w, contract));
  if (auto ok = text_of(done); !ok) return std::unexpected(std::move(ok).error());
  return !unchanged;
}

TextResult<bool> write_sync(const ProxyWrite& w) {
  TextResult<StackState> stack = w.stack_update ? TextResult<StackState>(*w.stack_update) : settled_stack(w.app);
  if (!stack) return std::unexpected(std::move(stack).error());
  switch (w.app) {
    case AppType::Claude:
      return write_claude(w, *stack);
    case AppType::ClaudeDesktop:
      return write_claude_desktop(w, *stack);
    case AppType::Gemini:
      return write_gemini(w);
    case AppType::GrokBuild:
      return write_grok(w);
    default:
      return std::unexpected(fmt::format("{} 不支持本地路由", as_str(w.app)));
  }
}

// Not a coroutine: the lambda is built here, never as a temporary inside a co_await.
asio::awaitable<TextResult<bool>> write_on_pool(std::shared_ptr<const ProxyWrite> w) {
  return run_blocking([w] { return write_sync(*w); });
}

asio::awaitable<TextResult<std::string>> origin_of(const AppState& state) {
  if (!state.proxy) co_return std::unexpected(std::string("代理服务不可用 (the proxy service is not available)"));
  auto urls = co_await state.proxy->build_proxy_urls();
  if (!urls) co_return std::unexpected(std::move(urls).error());
  co_return std::move(urls->first);
}

}  // namespace

asio::awaitable<TextResult<bool>> write_proxy(const AppState& state, AppType app, std::string_view label,
                                              const Provider& route, const LiveNow& snapshot, const ModeState& record,
                                              const std::optional<StackState>& stack_update) {
  auto origin = co_await origin_of(state);
  if (!origin) co_return std::unexpected(std::move(origin).error());
  if (app == AppType::Codex) {
    co_return co_await write_codex_proxy(state, label, route, snapshot, record, stack_update, *origin);
  }
  auto w = std::make_shared<ProxyWrite>();
  w->state = state;
  w->app = app;
  w->label = std::string(label);
  w->route = route;
  w->snapshot = snapshot;
  w->record = record;
  w->stack_update = stack_update;
  w->origin = std::move(*origin);
  co_return co_await write_on_pool(std::move(w));
}

}  // namespace vevodaz::mode::controller
