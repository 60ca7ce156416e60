#include "engine/mode/current.h"

#include <mutex>

#include "engine/core/log.h"
#include "engine/database/dao/provider_lookup.h"
#include "engine/database/database.h"
#include "engine/mode/state.h"
#include "engine/settings/accessors.h"

namespace vevodaz::mode::current {
namespace {

bool routable(AppType app) { return app_type_in(kLocalRouteAppTypes, app); }

}  // namespace

ModeState mode_state(AppType app, bool* unreadable) {
  if (!routable(app)) return ModeState{};
  auto ms = state::mode_state(state::engine_dir(), as_str(app));
  if (ms) return std::move(*ms);
  if (unreadable != nullptr) *unreadable = true;
  log::get("mode::current")->warn("读取 {} 的模式状态失败，按直连处理: {}", as_str(app), ms.error().to_string());
  return ModeState{};
}

bool is_proxy(AppType app) { return mode_state(app).is_proxy(); }

bool any_proxy() {
  bool found = false;
  {
    std::lock_guard lock(state_lock::LOCK);
    auto doc = state::load(state::engine_dir());
    if (!doc) {
      log::get("mode::current")->warn("读取模式状态失败，按直连处理: {}", doc.error().to_string());
      return false;
    }
    for (AppType app : kAllAppTypes) {
      if (!routable(app)) continue;
      auto it = doc->apps.find(std::string(as_str(app)));
      if (it != doc->apps.end() && it->second.mode == Mode::Proxy) found = true;
    }
  }
  return found;
}

Result<std::optional<std::string>> proxy_route_id(database::Database& db, AppType app) {
  ModeState ms = mode_state(app);
  if (!ms.is_proxy() || !ms.proxy_route) return std::nullopt;
  VZ_TRY(bool exists, db.provider_exists(*ms.proxy_route, app));
  if (exists) return std::move(ms.proxy_route);
  log::get("mode::current")->warn("{} 的代理路由 {} 在数据库中不存在，按直连指针处理", as_str(app), *ms.proxy_route);
  return std::nullopt;
}

Result<std::optional<Provider>> direct_provider(database::Database& db, AppType app) {
  database::DatabaseProviderLookup lookup(db);
  VZ_TRY(auto id, settings::get_effective_current_provider(&lookup, app));
  if (!id) return std::nullopt;
  return db.get_provider_by_id(*id, app);
}

Result<std::optional<Provider>> provider_in_use(database::Database& db, AppType app, bool* mode_unreadable) {
  // The route's row is read once: its absence is what proxy_route_id would report.
  ModeState ms = mode_state(app, mode_unreadable);
  if (ms.is_proxy() && ms.proxy_route) {
    VZ_TRY(auto routed, db.get_provider_by_id(*ms.proxy_route, app));
    if (routed) return routed;
    log::get("mode::current")->warn("{} 的代理路由 {} 在数据库中不存在，按直连指针处理", as_str(app), *ms.proxy_route);
  }
  return direct_provider(db, app);
}

Result<bool> is_referenced(database::Database& db, AppType app, std::string_view provider_id) {
  database::DatabaseProviderLookup lookup(db);
  VZ_TRY(auto id, settings::get_effective_current_provider(&lookup, app));
  if (id && *id == provider_id) return true;
  ModeState ms = mode_state(app);
  return ms.is_proxy() && ms.proxy_route && *ms.proxy_route == provider_id;
}

}  // namespace vevodaz::mode::current
