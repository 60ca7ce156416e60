// The provider service's shared steps, and its live-settings entry points (which the live module
// answers).

#include "engine/services/provider/provider_service.h"

#include "engine/core/log.h"
#include "engine/database/dao/provider_lookup.h"
#include "engine/database/database.h"
#include "engine/services/provider/provider_steps.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
// Last: its namespace `services::provider::live` would hide `vevodaz::live` in the headers above.
#include "engine/services/provider/live.h"

namespace vevodaz::services::provider {

// Gathers small helpers that the provider operations share, and forwards ProviderService's
// live-settings entry points unchanged to the live module. The helpers work from the state,
// database or settings passed in; only the logger, created on first use, is kept between calls.
std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("vevodaz_lib::services::provider");
  return l;
}

// The returned guard is empty when the tool is outside kSwitchLockedAppTypes or the state has no
// proxy service, so callers need no separate case. Otherwise this blocks for the tool's lock, and
// the caller must keep the guard for as long as it needs the exclusion.
AsyncMutexGuard lock_switch_if_owned(const AppState& state, AppType app) {
  if (!app_type_in(kSwitchLockedAppTypes, app) || !state.proxy) return {};
  return state.proxy->lock_switch_for_app_blocking(as_str(app));
}

// Non-object settings, a missing key and a member of another type all give false: for "env",
// {"env":{}} is true and {"env":null} is false.
bool has_object_member(const boost::json::value& settings, std::string_view key) {
  const auto* object = settings.if_object();
  if (object == nullptr) return false;
  const auto* member = object->if_contains(key);
  return member != nullptr && member->is_object();
}

Result<std::optional<std::string>> effective_current(database::Database& db, AppType app) {
  database::DatabaseProviderLookup lookup(db);
  return settings::get_effective_current_provider(&lookup, app);
}

Result<bool> native_key_exists(const AppState& state, AppType app, std::string_view key) {
  const auto& m = tools::of(state);
  switch (app) {
    case AppType::Mcode: return m.mcode->provider_key_exists(key);
    case AppType::Kimi: return m.kimi->provider_key_exists(key);
    case AppType::Dsh: return m.dsh->provider_key_exists(key);
    case AppType::Copilot: return m.copilot->provider_key_exists(key);
    // False here means the tool was not asked, not that its files lack the key.
    default: return false;
  }
}

bool official_provider_supports_proxy_takeover(const AppState& state, AppType app, const Provider& provider) {
  // The tool is tested first, so the Codex module is consulted for Codex alone.
  return app == AppType::Codex && tools::of(state).codex->is_codex_official_provider(provider);
}

Result<boost::json::value> ProviderService::read_live_settings(const AppState& state, AppType app) {
  return live::read_live_settings(state, app);
}

Result<bool> ProviderService::check_live_config_exists(const AppState& state, AppType app, std::string_view id,
                                                       bool report_errors) {
  return live::check_live_config_exists(state, app, id, report_errors);
}

Result<bool> ProviderService::should_import_default_config_on_startup(const AppState& state, AppType app) {
  return live::should_import_default_config_on_startup(state, app);
}

Result<bool> ProviderService::import_default_config(const AppState& state, AppType app) {
  return live::import_default_config(state, app);
}

}  // namespace vevodaz::services::provider
