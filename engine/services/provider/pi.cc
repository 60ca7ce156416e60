#include "engine/services/provider/pi.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/database/database.h"
#include "engine/formats/json/helpers.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_steps.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tools/pi_config.h"

namespace vevodaz::services::provider::pi {
namespace {

namespace json = boost::json;
namespace fj = formats::json;

constexpr AppType kPi = AppType::Pi;

// Pi's switch lock, held by every public operation for its whole run.
AsyncMutexGuard lock_pi(const AppState& state) {
  if (!state.proxy) return {};
  return state.proxy->lock_switch_for_app_blocking(as_str(kPi));
}

// The "name" member of a catalog entry when it is a text that is not blank.
std::optional<std::string> usable_name(const json::value& entry) {
  const auto* obj = entry.if_object();
  const auto* name = obj ? obj->if_contains("name") : nullptr;
  if (!name || !name->is_string()) return std::nullopt;
  std::string_view text(name->get_string().data(), name->get_string().size());
  if (trim_unicode_whitespace(text).empty()) return std::nullopt;
  return std::string(text);
}

Provider imported(std::string_view key, const json::value& entry) {
  Provider p;
  p.id = std::string(key);
  p.name = usable_name(entry).value_or(std::string(key));
  p.settings_config = entry;
  p.category = "custom";
  p.icon = "pi";
  return p;
}

AppError rollback_failed(std::string_view what, const AppError& step, const AppError& undo) {
  return AppError::config(fmt::format("failed to {} Pi provider: {}; native rollback failed: {}", what,
                                      step.to_string(), undo.to_string()));
}

Result<std::optional<Provider>> row(const AppState& state, std::string_view id) {
  return state.db->get_provider_by_id(id, kPi);
}

AppError not_found(std::string_view id) {
  return AppError::invalid_input(fmt::format("Pi provider '{}' not found", id));
}

// Strip, validate and normalise, as the add and update paths both do before touching anything.
Result<void> prepare(const AppState& state, Provider& provider) {
  strip_unsupported_pi_metadata(provider);
  VZ_TRY_VOID(ProviderService::validate_provider_settings(state, kPi, provider));
  return {};
}

}  // namespace

void strip_unsupported_pi_metadata(Provider& provider) {
  provider.in_failover_queue = false;
  if (!provider.meta) return;
  ProviderMeta kept;
  kept.usage_script = std::move(provider.meta->usage_script);
  kept.partner_promotion_key = std::move(provider.meta->partner_promotion_key);
  kept.is_partner = provider.meta->is_partner;
  provider.meta = std::move(kept);
}

void merge_native_config(Provider& provider, const json::value& entry) {
  if (auto name = usable_name(entry)) provider.name = std::move(*name);
  provider.settings_config = entry;
}

Result<std::size_t> sync_native_locked(const AppState& state, const json::object& entries) {
  VZ_TRY(auto loaded, state.db->load_providers(kPi, false));
  VZ_TRY(auto rows, std::move(loaded).into_strict());
  std::size_t saved = 0;
  for (const auto& member : entries) {
    const std::string_view key = member.key();
    const Provider* existing = rows.find(key);
    Provider p = existing ? *existing : imported(key, member.value());
    const std::string name_before = p.name;
    const json::value settings_before = p.settings_config;
    merge_native_config(p, member.value());
    if (existing && p.name == name_before && fj::equal(p.settings_config, settings_before)) continue;
    VZ_TRY_VOID(state.db->save_provider(kPi, p));
    ++saved;
  }
  return saved;
}

Result<std::vector<Provider>> list(const AppState& state) {
  auto lock = lock_pi(state);
  if (auto entries = pi_config::read_pi_native_providers(); entries) {
    if (auto synced = sync_native_locked(state, *entries); !synced) {
      logger()->warn("Failed to sync Pi providers from native config: {}", synced.error().to_string());
    }
  } else {
    logger()->warn("Failed to read Pi providers; showing saved catalog: {}", entries.error().to_string());
  }
  VZ_TRY(auto loaded, state.db->load_providers(kPi, false));
  std::vector<Provider> out;
  out.reserve(loaded.rows.size());
  for (const auto& [id, p] : loaded.rows) out.push_back(p);
  return out;
}

Result<bool> add(const AppState& state, Provider provider, bool switch_to) {
  auto lock = lock_pi(state);
  VZ_TRY_VOID(prepare(state, provider));
  if (auto* obj = provider.settings_config.if_object(); obj && obj->contains("name")) {
    (*obj)["name"] = json::string(provider.name);
  }
  ProviderService::normalize_usage_script_credential_overrides(kPi, provider);
  VZ_TRY(auto existing, row(state, provider.id));
  if (existing) return std::unexpected(AppError::invalid_input(fmt::format("Pi provider '{}' already exists", provider.id)));

  bool written = false;
  if (switch_to) {
    VZ_TRY(written, pi_config::insert_pi_provider(provider.id, provider.settings_config));
  } else {
    VZ_TRY(bool present, pi_config::pi_provider_exists(provider.id));
    if (present) {
      return std::unexpected(
          AppError::invalid_input(fmt::format("Pi provider key '{}' already exists in models.json", provider.id)));
    }
  }
  auto saved = state.db->save_provider(kPi, provider);
  if (saved) return true;
  if (written) {
    if (auto undone = pi_config::remove_pi_provider_if_matches(provider.id, provider.settings_config); !undone) {
      return std::unexpected(rollback_failed("save", saved.error(), undone.error()));
    }
  }
  return std::unexpected(std::move(saved).error());
}

Result<bool> update(const AppState& state, std::string_view old_id, Provider provider) {
  auto lock = lock_pi(state);
  const std::string key = old_id.empty() ? provider.id : std::string(old_id);
  if (key != provider.id) return std::unexpected(AppError::invalid_input("Pi provider keys cannot be renamed"));
  VZ_TRY(auto existing, row(state, key));
  if (!existing) return std::unexpected(not_found(key));
  VZ_TRY_VOID(prepare(state, provider));
  ProviderService::normalize_usage_script_credential_overrides(kPi, provider);

  VZ_TRY(auto previous, pi_config::replace_pi_provider_if_present(key, provider.settings_config));
  auto saved = state.db->save_provider(kPi, provider);
  if (saved) return true;
  if (previous) {
    if (auto undone = pi_config::replace_pi_provider(key, provider.settings_config, *previous); !undone) {
      return std::unexpected(rollback_failed("save", saved.error(), undone.error()));
    }
  }
  return std::unexpected(std::move(saved).error());
}

Result<void> remove(const AppState& state, std::string_view id) {
  auto lock = lock_pi(state);
  VZ_TRY(auto existing, row(state, id));
  if (!existing) return {};
  VZ_TRY(auto removed, pi_config::remove_pi_provider_inner(id, std::nullopt));
  auto deleted = state.db->delete_provider(kPi, id);
  if (deleted) return {};
  if (removed) {
    if (auto undone = pi_config::restore_pi_provider_if_missing(id, *removed); !undone) {
      return std::unexpected(rollback_failed("delete", deleted.error(), undone.error()));
    }
  }
  return std::unexpected(std::move(deleted).error());
}

Result<SwitchResult> enable(const AppState& state, std::string_view id) {
  auto lock = lock_pi(state);
  VZ_TRY(auto existing, row(state, id));
  if (!existing) return std::unexpected(not_found(id));
  VZ_TRY(auto entry, pi_config::read_pi_native_provider(id));
  if (entry) {
    merge_native_config(*existing, *entry);
    VZ_TRY_VOID(state.db->save_provider(kPi, *existing));
  } else {
    VZ_TRY_VOID(ProviderService::validate_provider_settings(state, kPi, *existing));
    VZ_TRY(bool written, pi_config::insert_pi_provider(existing->id, existing->settings_config));
    (void)written;
  }
  return SwitchResult{};
}

Result<void> PiCatalogModule::validate_provider(std::string_view key, const json::value& settings) const {
  return pi_config::validate_provider_node(key, settings);
}
Result<tools::ProviderMap> PiCatalogModule::get_providers() const { return pi_config::read_pi_native_providers(); }
Result<bool> PiCatalogModule::provider_exists(std::string_view key) const { return pi_config::pi_provider_exists(key); }
Result<bool> PiCatalogModule::add(const AppState& state, const Provider& provider, bool switch_to) const {
  return pi::add(state, provider, switch_to);
}
Result<bool> PiCatalogModule::update(const AppState& state, std::string_view old_id, const Provider& provider) const {
  return pi::update(state, old_id, provider);
}
Result<void> PiCatalogModule::remove(const AppState& state, std::string_view id) const { return pi::remove(state, id); }
Result<SwitchResult> PiCatalogModule::enable(const AppState& state, std::string_view id) const {
  return pi::enable(state, id);
}
Result<std::vector<Provider>> PiCatalogModule::list(const AppState& state) const { return pi::list(state); }

void install() {
  static std::once_flag once;
  std::call_once(once, [] { tools::register_native_catalog(kPi, std::make_shared<const PiCatalogModule>()); });
}

}  // namespace vevodaz::services::provider::pi
