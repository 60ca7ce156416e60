#include "engine/services/provider/omp.h"

#include <mutex>

#include "engine/database/database.h"
#include "engine/formats/json/helpers.h"
#include "engine/services/provider/pi.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_steps.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tools/omp_config.h"

namespace vevodaz::services::provider::omp {
namespace {

namespace json = boost::json;
namespace fj = formats::json;

constexpr AppType kOmp = AppType::Omp;

// Oh My Pi's switch lock, held by every public operation for its whole run.
AsyncMutexGuard lock_omp(const AppState& state) {
  if (!state.proxy) return {};
  return state.proxy->lock_switch_for_app_blocking(as_str(kOmp));
}

AppError error(const char* key) { return AppError::config(key); }

Provider imported(std::string_view key, const json::value& entry) {
  Provider p;
  p.id = std::string(key);
  p.name = std::string(key);
  if (const auto* obj = entry.if_object()) {
    if (const auto* name = obj->if_contains("name"); name && name->is_string()) {
      p.name = std::string(name->get_string().data(), name->get_string().size());
    }
  }
  p.settings_config = entry;
  p.category = "custom";
  p.icon = "omp";
  return p;
}

Result<std::optional<Provider>> row(const AppState& state, std::string_view id) {
  return state.db->get_provider_by_id(id, kOmp);
}

// The database step of an add or update: save the row, answer true.
std::function<Result<bool>()> save_step(const AppState& state, const Provider& provider) {
  return [&state, &provider]() -> Result<bool> {
    VZ_TRY_VOID(state.db->save_provider(kOmp, provider));
    return true;
  };
}

}  // namespace

Result<void> prepare(Provider& provider) {
  VZ_TRY_VOID(omp_config::validate_provider(provider.id, provider.settings_config));
  pi::strip_unsupported_pi_metadata(provider);
  return {};
}

Result<std::size_t> sync_native(const AppState& state) {
  VZ_TRY(json::object entries, omp_config::get_providers());
  VZ_TRY(auto loaded, state.db->load_providers(kOmp, false));
  VZ_TRY(auto rows, std::move(loaded).into_strict());
  std::size_t saved = 0;
  for (const auto& member : entries) {
    const std::string_view key = member.key();
    const Provider* existing = rows.find(key);
    if (existing && fj::equal(existing->settings_config, member.value())) continue;
    Provider p = existing ? *existing : imported(key, member.value());
    p.settings_config = member.value();
    VZ_TRY_VOID(state.db->save_provider(kOmp, p));
    ++saved;
  }
  return saved;
}

Result<std::vector<Provider>> list(const AppState& state) {
  auto lock = lock_omp(state);
  if (auto synced = sync_native(state); !synced) {
    logger()->warn("Failed to read Oh My Pi providers; showing saved catalog: {}", synced.error().to_string());
  }
  VZ_TRY(auto loaded, state.db->load_providers(kOmp, false));
  std::vector<Provider> out;
  out.reserve(loaded.rows.size());
  for (const auto& [id, p] : loaded.rows) out.push_back(p);
  return out;
}

Result<bool> add(const AppState& state, Provider provider, bool switch_to) {
  auto lock = lock_omp(state);
  VZ_TRY_VOID(prepare(provider));
  VZ_TRY(auto existing, row(state, provider.id));
  if (existing) return std::unexpected(error("omp.errors.duplicateProvider"));
  if (switch_to) {
    return omp_config::change_and_commit<bool>(provider.id, &provider.settings_config, false,
                                               save_step(state, provider));
  }
  VZ_TRY(json::object entries, omp_config::get_providers());
  if (entries.contains(provider.id)) return std::unexpected(error("omp.errors.duplicateProvider"));
  VZ_TRY_VOID(state.db->save_provider(kOmp, provider));
  return true;
}

Result<bool> update(const AppState& state, std::string_view old_id, Provider provider) {
  auto lock = lock_omp(state);
  if (!old_id.empty() && old_id != provider.id) return std::unexpected(error("omp.errors.renameProvider"));
  VZ_TRY(auto existing, row(state, provider.id));
  if (!existing) return std::unexpected(error("omp.errors.providerMissing"));
  VZ_TRY_VOID(prepare(provider));
  return omp_config::change_and_commit<bool>(provider.id, &provider.settings_config, true, save_step(state, provider));
}

Result<void> remove(const AppState& state, std::string_view id) {
  auto lock = lock_omp(state);
  const std::string key(id);
  std::function<Result<bool>()> step = [&state, &key]() -> Result<bool> {
    VZ_TRY_VOID(state.db->delete_provider(kOmp, key));
    return true;
  };
  VZ_TRY_VOID(omp_config::change_and_commit<bool>(key, nullptr, true, step));
  return {};
}

Result<SwitchResult> enable(const AppState& state, std::string_view id) {
  auto lock = lock_omp(state);
  VZ_TRY(auto existing, row(state, id));
  if (!existing) return std::unexpected(error("omp.errors.providerMissing"));
  VZ_TRY(json::object entries, omp_config::get_providers());
  if (const json::value* entry = entries.if_contains(id)) {
    existing->settings_config = *entry;
    VZ_TRY_VOID(state.db->save_provider(kOmp, *existing));
    return SwitchResult{};
  }
  VZ_TRY_VOID(ProviderService::validate_provider_settings(state, kOmp, *existing));
  std::function<Result<SwitchResult>()> done = []() -> Result<SwitchResult> { return SwitchResult{}; };
  return omp_config::change_and_commit<SwitchResult>(existing->id, &existing->settings_config, false, done);
}

Result<void> OmpCatalogModule::validate_provider(std::string_view key, const json::value& settings) const {
  return omp_config::validate_provider(key, settings);
}
Result<tools::ProviderMap> OmpCatalogModule::get_providers() const { return omp_config::get_providers(); }
Result<bool> OmpCatalogModule::provider_exists(std::string_view key) const {
  VZ_TRY(json::object entries, omp_config::get_providers());
  return entries.contains(key);
}
Result<bool> OmpCatalogModule::add(const AppState& state, const Provider& provider, bool switch_to) const {
  return omp::add(state, provider, switch_to);
}
Result<bool> OmpCatalogModule::update(const AppState& state, std::string_view old_id, const Provider& provider) const {
  return omp::update(state, old_id, provider);
}
Result<void> OmpCatalogModule::remove(const AppState& state, std::string_view id) const {
  return omp::remove(state, id);
}
Result<SwitchResult> OmpCatalogModule::enable(const AppState& state, std::string_view id) const {
  return omp::enable(state, id);
}
Result<std::vector<Provider>> OmpCatalogModule::list(const AppState& state) const { return omp::list(state); }

void install() {
  static std::once_flag once;
  std::call_once(once, [] { tools::register_native_catalog(kOmp, std::make_shared<const OmpCatalogModule>()); });
}

}  // namespace vevodaz::services::provider::omp
