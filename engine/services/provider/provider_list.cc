// Listing a tool's providers. For the tools whose own files hold a provider catalog, listing also
// brings the database in line with those files; each status poll lists, so a merge writes a row
// only when it is new or what it holds changed.

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "engine/database/database.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_steps.h"
// Last: its namespace `services::provider::live` would hide `vevodaz::live` in the headers above.
#include "engine/services/provider/live.h"

namespace vevodaz::services::provider {
namespace {

namespace json = boost::json;

Result<ProviderRows> readable_rows(const AppState& state, AppType app) {
  VZ_TRY(auto rows, state.db->load_providers(app, false));
  return std::move(rows).rows;
}

// The rows with every one decoded, or why they cannot be had (a read error, the first
// undecodable row); the caller logs that and lists the readable rows instead.
std::expected<ProviderRows, std::string> strict_rows(const AppState& state, AppType app) {
  auto loaded = state.db->load_providers(app, false);
  if (!loaded) return std::unexpected(loaded.error().to_string());
  auto strict = std::move(*loaded).into_strict();
  if (!strict) return std::unexpected(strict.error().to_string());
  return std::move(*strict);
}

Provider imported_entry(std::string key, std::string name, const json::value& value) {
  Provider p;
  p.id = std::move(key);
  p.name = std::move(name);
  p.settings_config = value;
  return p;
}

std::vector<std::string> keys_of(const ProviderRows& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& [key, provider] : rows) keys.push_back(key);
  return keys;
}

// What a merge may change in a row; a row is saved only when one of these moved.
struct Snapshot {
  std::string name;
  json::value settings;
  std::optional<bool> mark;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const Provider& p) { return Snapshot{p.name, p.settings_config, live_mark(p)}; }

Result<ProviderRows> copilot_merge(const AppState& state) {
  constexpr AppType app = AppType::Copilot;
  auto strict = strict_rows(state, app);
  if (!strict) {
    logger()->warn("Not merging Copilot providers.json: {}", strict.error());
    return readable_rows(state, app);
  }
  ProviderRows rows = std::move(*strict);
  const auto& copilot = *tools::of(state).copilot;
  auto native = copilot.get_providers();
  if (!native) {
    logger()->warn("Could not refresh Copilot providers.json: {}", native.error().to_string());
    return rows;
  }
  for (const auto& [name, value] : *native) {
    if (rows.find(name) == nullptr) rows.insert(std::string(name), imported_entry(std::string(name), std::string(name), value));
  }
  for (const std::string& key : keys_of(rows)) {
    Provider& p = *rows.find(key);
    const Snapshot before = snapshot(p);
    bool in_file = false;
    if (!category_is(p, "official")) {
      if (auto converted = copilot.convert_legacy_settings(p.settings_config)) p.settings_config = std::move(*converted);
      const json::value* entry = native->if_contains(p.id);
      if (has_object_member(p.settings_config, "provider") && entry != nullptr) {
        const json::object* card = entry->if_object();
        const json::value* provider_member = card ? card->if_contains("provider") : nullptr;
        const json::value* models_member = card ? card->if_contains("models") : nullptr;
        json::object& settings = p.settings_config.get_object();
        settings["provider"] = provider_member ? *provider_member : json::value(nullptr);
        settings["models"] = models_member ? *models_member : json::value(nullptr);
        in_file = true;
      }
    }
    ensure_meta(p).live_config_managed = in_file;
    if (snapshot(p) != before) VZ_TRY_VOID(state.db->save_provider(app, p));
  }
  return rows;
}

Result<ProviderRows> native_merge(const AppState& state, AppType app) {
  const auto& modules = tools::of(state);
  Result<tools::ProviderMap> native = app == AppType::Mcode  ? modules.mcode->get_providers()
                                      : app == AppType::Kimi ? modules.kimi->get_providers()
                                                             : modules.dsh->get_providers();
  if (!native) return std::unexpected(std::move(native).error());
  auto strict = strict_rows(state, app);
  if (!strict) {
    logger()->warn("Not merging native {} providers: {}", debug_name(app), strict.error());
    return readable_rows(state, app);
  }
  ProviderRows rows = std::move(*strict);
  std::vector<std::pair<std::string, std::string>> nicknames;
  if (app == AppType::Kimi) nicknames = modules.kimi_oauth->account_nicknames();

  auto name_of = [](const json::value& entry) -> std::optional<std::string> {
    const json::object* o = entry.if_object();
    const json::value* name = o ? o->if_contains("name") : nullptr;
    if (name == nullptr || !name->is_string()) return std::nullopt;
    return std::string(name->get_string());
  };
  std::vector<std::string> imported;
  for (const auto& [key, value] : *native) {
    if (rows.find(key) != nullptr) continue;
    rows.insert(std::string(key), imported_entry(std::string(key), name_of(value).value_or(std::string(key)), value));
    imported.emplace_back(key);
  }
  for (const std::string& key : keys_of(rows)) {
    Provider& p = *rows.find(key);
    const Snapshot before = snapshot(p);
    const bool is_new = std::find(imported.begin(), imported.end(), key) != imported.end();
    const json::value* entry = native->if_contains(p.id);
    if (entry != nullptr) {
      if (auto name = name_of(*entry)) p.name = std::move(*name);
      p.settings_config = *entry;
    }
    ensure_meta(p).live_config_managed = entry != nullptr;
    if (app == AppType::Kimi) {
      std::optional<std::string_view> nickname;
      for (const auto& [account, nick] : nicknames) {
        if (account == p.id) nickname = nick;
      }
      modules.kimi->normalize_provider_identity(p, nickname);
    }
    if (is_new || snapshot(p) != before) VZ_TRY_VOID(state.db->save_provider(app, p));
  }
  return rows;
}

}  // namespace

Result<ProviderRows> ProviderService::list(const AppState& state, AppType app) {
  auto switch_lock = lock_switch_if_owned(state, app);
  if (app == AppType::Dsh) {
    if (auto initialized = live::initialize_dsh_profiles(state); !initialized) {
      logger()->warn("Initializing DeepSeek Harness profiles failed: {}", initialized.error().to_string());
    }
  }
  const auto& modules = tools::of(state);
  if (app == AppType::Pi || app == AppType::Omp) {
    VZ_TRY(auto listed, (app == AppType::Pi ? modules.pi : modules.omp)->list(state));
    ProviderRows rows;
    for (auto& p : listed) {
      std::string id = p.id;
      rows.insert(std::move(id), std::move(p));
    }
    return rows;
  }
  if (app == AppType::Copilot) return copilot_merge(state);
  if (app == AppType::Mcode || app == AppType::Kimi || app == AppType::Dsh) return native_merge(state, app);
  return readable_rows(state, app);
}

}  // namespace vevodaz::services::provider
