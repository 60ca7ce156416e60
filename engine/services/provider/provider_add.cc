// Adding a provider: check and normalise it, store the row, and put it into the tool's files where
// the tool calls for it, undoing the row when the file write fails.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/core/provider_meta.h"
#include "engine/database/database.h"
#include "engine/mode/current.h"
#include "engine/mode/operation.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/copilot_direct.h"
#include "engine/services/provider/gemini/direct.h"
#include "engine/services/provider/grok/direct.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_steps.h"
// Last: its namespace `services::provider::live` would hide `vevodaz::live` in the headers above.
#include "engine/services/provider/live.h"

namespace vevodaz::services::provider {
namespace {

namespace json = boost::json;

// Codex's first provider: checked against Codex before anything is stored, then written; a failed
// write leaves no row behind unless the journal owns the outcome.
Result<bool> add_codex(const AppState& state, const Provider& provider) {
  VZ_TRY(auto lock, mode::controller::lock_settled_blocking(state, AppType::Codex));
  database::Database& db = *state.db;
  VZ_TRY(auto current, effective_current(db, AppType::Codex));
  if (current) {
    VZ_TRY_VOID(db.save_provider(AppType::Codex, provider));
    return true;
  }
  const auto& modules = tools::of(state);
  VZ_TRY_VOID(modules.codex->plan_direct(db, nullptr, provider));
  VZ_TRY(auto previous, db.get_provider_by_id(provider.id, AppType::Codex));
  VZ_TRY_VOID(db.save_provider(AppType::Codex, provider));
  auto written = modules.codex->write_direct(db, *modules.codex_oauth, "switch", nullptr, provider,
                                             mode::PendingTarget::pointer_to(provider.id));
  if (written) return true;
  if (mode::operation::has_pending(as_str(AppType::Codex))) return std::unexpected(std::move(written).error());
  auto restored = previous ? db.save_provider(AppType::Codex, *previous) : db.delete_provider(AppType::Codex, provider.id);
  if (!restored) {
    return std::unexpected(AppError::message(fmt::format("新增首个 Codex 供应商失败: {}; 恢复供应商数据同时失败: {}",
                                                         written.error().to_string(), restored.error().to_string())));
  }
  return std::unexpected(std::move(written).error());
}

// The first provider of a direct tool becomes its current one through the tool's writer.
Result<void> write_first_direct(const AppState& state, AppType app, const Provider& provider) {
  database::Database& db = *state.db;
  switch (app) {
    case AppType::Claude: return discard(claude_direct::write(db, nullptr, provider, provider.id));
    case AppType::ClaudeDesktop: {
      const auto& desktop = *tools::of(state).claude_desktop;
      if (mode::current::is_proxy(app) || desktop.needs_routing(provider)) return {};
      return desktop.write_direct(db, "switch", provider, mode::PendingTarget::pointer_to(provider.id));
    }
    case AppType::Gemini: return discard(gemini_direct::switch_to(db, provider));
    case AppType::GrokBuild: return discard(grok_direct::write(db, "switch", nullptr, provider, provider.id));
    default: return {};
  }
}

}  // namespace

Result<bool> ProviderService::add(const AppState& state, AppType app, Provider provider, bool switch_now) {
  auto switch_lock = lock_switch_if_owned(state, app);
  const auto& modules = tools::of(state);
  if (app == AppType::Kimi && tools::is_kimi_oauth_provider(provider.settings_config)) {
    return std::unexpected(AppError::invalid_input("Manage Kimi official accounts in the Authorization Center"));
  }
  if (app == AppType::Omp) return modules.omp->add(state, provider, switch_now);
  if (app == AppType::Pi) return modules.pi->add(state, provider, switch_now);

  normalize_provider_if_claude(app, provider);
  VZ_TRY_VOID(validate_provider_settings(state, app, provider));
  normalize_usage_script_credential_overrides(app, provider);
  if (app == AppType::Claude || app == AppType::Codex || app == AppType::Gemini) {
    ensure_meta(provider).common_config_enabled = true;
  }

  // W: whether an additive tool's entry goes into its catalog now.
  bool write = false;
  if (is_additive(app)) {
    write = switch_now && (app != AppType::Copilot || !copilot_direct::is_official(provider));
    ensure_meta(provider).live_config_managed = write;
  }

  database::Database& db = *state.db;
  if (is_native_key(app)) {
    VZ_TRY(auto existing, db.get_provider_by_id(provider.id, app));
    auto taken = [&] {
      return std::unexpected(
          AppError::invalid_input(fmt::format("{} provider key '{}' already exists", as_str(app), provider.id)));
    };
    if (existing) return taken();
    VZ_TRY(bool in_file, native_key_exists(state, app, provider.id));
    if (in_file) return taken();
    return save_native_provider(state, app, provider, write, /*is_new=*/true);
  }

  if (app == AppType::Codex) return add_codex(state, provider);

  mode::controller::SettledLock settled;
  if (app_type_in(kLocalRouteAppTypes, app)) {
    VZ_TRY(settled, mode::controller::lock_settled_blocking(state, app));
  }
  if (app == AppType::WorkBuddy && category_is(provider, "official")) {
    ensure_meta(provider).live_config_managed = false;
    VZ_TRY_VOID(db.save_provider(app, provider));
    return true;
  }
  if (app == AppType::WorkBuddy && write) {
    VZ_TRY_VOID(live::write_live_for_state(state, app, provider));
    auto saved = db.save_provider(app, provider);
    if (saved) return true;
    if (auto removed = modules.workbuddy->remove_provider(provider.id); !removed) {
      logger()->warn("Failed to roll back WorkBuddy models.json: {}", removed.error().to_string());
    }
    return std::unexpected(std::move(saved).error());
  }
  std::optional<Provider> previous;
  if (app == AppType::OpenCode || app == AppType::OpenClaw || app == AppType::Hermes || app == AppType::WorkBuddy ||
      !is_additive(app)) {
    VZ_TRY(previous, db.get_provider_by_id(provider.id, app));
  }
  VZ_TRY_VOID(db.save_provider(app, provider));

  if (!is_additive(app)) {
    VZ_TRY(auto current, effective_current(db, app));
    if (current) return true;
    auto written = write_first_direct(state, app, provider);
    if (written) return true;
    // A refused first write leaves the rows as they were, unless the journal owns the outcome.
    if (mode::operation::has_pending(as_str(app))) return std::unexpected(std::move(written).error());
    auto restored = previous ? db.save_provider(app, *previous) : db.delete_provider(app, provider.id);
    if (!restored) {
      logger()->warn("Failed to undo the {} provider row '{}' after a refused write: {}", app, provider.id,
                     restored.error().to_string());
    }
    return std::unexpected(std::move(written).error());
  }
  if (!write || (app == AppType::OpenCode && is_omo_variant(provider))) return true;
  return keep_row_if_written(state, app, provider.id, previous, live::write_live_for_state(state, app, provider));
}

Result<bool> ProviderService::add_without_switching(const AppState& state, AppType app, Provider provider) {
  if (is_additive(app)) return add(state, app, std::move(provider), /*switch_now=*/false);
  normalize_provider_if_claude(app, provider);
  VZ_TRY_VOID(validate_provider_settings(state, app, provider));
  normalize_usage_script_credential_overrides(app, provider);
  if (app == AppType::Claude || app == AppType::Codex || app == AppType::Gemini) {
    ensure_meta(provider).common_config_enabled = true;
  }
  mode::controller::SettledLock settled;
  if (app_type_in(kLocalRouteAppTypes, app)) {
    VZ_TRY(settled, mode::controller::lock_settled_blocking(state, app));
  }
  VZ_TRY_VOID(state.db->save_provider(app, provider));
  return true;
}

Result<bool> ProviderService::save_native_provider(const AppState& state, AppType app, const Provider& provider,
                                                   bool write, bool is_new) {
  database::Database& db = *state.db;
  const auto& modules = tools::of(state);
  auto row_only = [&]() -> Result<bool> {
    VZ_TRY_VOID(db.save_provider(app, provider));
    return true;
  };
  switch (app) {
    case AppType::Kimi:
      if (!write) return row_only();
      return modules.kimi->save_and_commit(provider.id, provider.settings_config, is_new, state, &provider);
    case AppType::Copilot:
      if (!write || category_is(provider, "official") || !has_object_member(provider.settings_config, "provider")) {
        return row_only();
      }
      return modules.copilot->save_and_commit(provider.id, provider.settings_config, is_new, state, &provider);
    case AppType::Dsh:
      if (!write) return row_only();
      return modules.dsh->save_and_commit(provider.id, provider.settings_config, is_new,
                                          [&db, &provider] { return db.save_provider(AppType::Dsh, provider); });
    default: break;
  }
  // MiniMax Code: the row first, then the file; a failed file write restores the row.
  VZ_TRY(auto previous, db.get_provider_by_id(provider.id, app));
  VZ_TRY_VOID(db.save_provider(app, provider));
  if (!write) return true;
  const auto& mcode = *modules.mcode;
  auto written = is_new ? mcode.add_provider(provider.id, provider.settings_config)
                        : mcode.set_provider(provider.id, provider.settings_config);
  if (written) return true;
  auto restored = previous ? db.save_provider(app, *previous) : db.delete_provider(app, provider.id);
  if (!restored) return std::unexpected(std::move(restored).error());
  return std::unexpected(std::move(written).error());
}

Result<bool> ProviderService::keep_row_if_written(const AppState& state, AppType app, std::string_view id,
                                                  const std::optional<Provider>& previous, Result<void> write) {
  if (write) return true;
  if (!mode::operation::has_pending(as_str(app))) {
    auto restored = previous ? state.db->save_provider(app, *previous) : state.db->delete_provider(app, id);
    if (!restored) logger()->warn("恢复 {} 供应商 '{}' 失败: {}", as_str(app), id, restored.error().to_string());
  }
  return std::unexpected(std::move(write).error());
}

}  // namespace vevodaz::services::provider
