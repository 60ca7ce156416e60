// Updating and deleting a provider, keeping the tool's own files in step with the row.

#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/database/database.h"
#include "engine/mode/current.h"
#include "engine/mode/operation.h"
#include "engine/mode/stack.h"
#include "engine/services/provider/copilot_direct.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_steps.h"
#include "engine/settings/accessors.h"
// Last: its namespace `services::provider::live` would hide `vevodaz::live` in the headers above.
#include "engine/services/provider/live.h"

namespace vevodaz::services::provider {
namespace {

namespace json = boost::json;

// Applies an edited provider to its row and to the tool files that carry it, and deletes providers
// from both. `update` takes the locks, normalises and validates the new values, then follows one
// path: a key change, an additive catalog, or a tool with one active provider, where Codex has its
// own method that can restore the old row. For additive tools the `live_config_managed` mark is
// set again from what the catalog holds. `delete_provider` refuses a provider in use for routable
// tools and, in the general catalog path, removes the entry before the row.
constexpr std::string_view kKimiAccountsElsewhere = "Manage Kimi official accounts in the Authorization Center";
constexpr std::string_view kInUse = "无法删除当前正在使用的供应商";

// The error flag of check_live_config_exists: errors count unless the mark is explicitly false.
bool report_errors(std::optional<bool> mark) { return mark != false; }

// A Kimi sign-in keeps the "provider" section that the Kimi config file (else its row) holds: an
// update may not change it, nor give the sign-in another key, nor turn a provider into one.
Result<void> keep_kimi_sign_in_section(const AppState& state, std::string_view key, Provider& provider) {
  const auto& modules = tools::of(state);
  VZ_TRY(auto native, modules.kimi->get_providers());
  std::optional<json::value> stored;
  // Leaves `stored` empty unless the settings are a Kimi sign-in. A sign-in without a "provider"
  // member stores JSON null, so a filled `stored` means "this is a sign-in" even when there is no
  // section.
  auto section_of = [&stored](const json::value& settings) {
    if (!tools::is_kimi_oauth_provider(settings)) return;
    const json::value* section = settings.get_object().if_contains("provider");
    stored = section ? *section : json::value(nullptr);
  };
  // An entry in the file decides alone, even if it is not a sign-in. The row is consulted only
  // when the file lacks the key.
  if (const json::value* entry = native.if_contains(key)) {
    section_of(*entry);
  } else {
    VZ_TRY(auto row, state.db->get_provider_by_id(key, AppType::Kimi));
    if (row) section_of(row->settings_config);
  }
  if (!stored) {
    // The stored provider is an ordinary one or does not exist, so an update whose settings
    // describe a sign-in would turn it into one and is refused.
    if (tools::is_kimi_oauth_provider(provider.settings_config)) {
      return std::unexpected(AppError::invalid_input(std::string(kKimiAccountsElsewhere)));
    }
    return {};
  }
  if (key != provider.id) {
    return std::unexpected(AppError::invalid_input("Kimi official account keys cannot be changed"));
  }
  // Null settings count as an empty object and receive the kept section. A string or an array is
  // refused.
  if (provider.settings_config.is_null()) provider.settings_config = json::object();
  if (!provider.settings_config.is_object()) {
    return std::unexpected(AppError::invalid_input("Kimi provider settings must be a JSON object"));
  }
  // A different "provider" section in the update is replaced without an error; the other members
  // of the update stay.
  provider.settings_config.get_object()["provider"] = std::move(*stored);
  return {};
}

// Only the current provider of a variant has files to rewrite. Its files are written before the
// row, and if the save then fails they are written again from the stored data.
Result<bool> update_omo_variant(const AppState& state, AppType app, tools::OmoVariant variant,
                                const Provider& provider) {
  const auto& omo = *tools::of(state).omo;
  VZ_TRY(bool current, state.db->is_omo_provider_current(app, provider.id, tools::omo_category(variant)));
  // Uses the provider that was passed in, since the row still holds the old values here.
  if (current) VZ_TRY_VOID(omo.write_provider_config_to_file(provider, variant));
  auto saved = state.db->save_provider(app, provider);
  if (saved) return true;
  if (current) {
    // Writes from the state, where the failed save left the old row. If this fails too it is only
    // logged, and the caller gets the error of the save.
    if (auto restored = omo.write_config_to_file(state, variant); !restored) {
      logger()->warn("Failed to roll back {} config after DB save error: {}", tools::omo_label(variant),
                     restored.error().to_string());
    }
  }
  return std::unexpected(std::move(saved).error());
}

// Saves the row and, when the catalog already holds the entry, the entry too. An update does not
// add a provider that the catalog lacks.
Result<bool> update_additive(const AppState& state, AppType app, const std::optional<Provider>& previous,
                             Provider& provider) {
  if (app == AppType::OpenCode) {
    if (auto variant = tools::omo_variant_of(provider.category)) return update_omo_variant(state, app, *variant, provider);
  }
  database::Database& db = *state.db;
  if (app == AppType::WorkBuddy && category_is(provider, "official")) {
    // An official WorkBuddy card has no entry in the model config, so its mark is false and the
    // row alone is saved.
    ensure_meta(provider).live_config_managed = false;
    VZ_TRY_VOID(db.save_provider(app, provider));
    return true;
  }
  // The mark in the update wins and the previous row only fills a gap. With none in the update and
  // false in the row, a catalog that cannot be read is not reported; with none in both, the error
  // ends the update.
  std::optional<bool> flag = live_mark(provider);
  if (!flag && previous) flag = live_mark(*previous);
  VZ_TRY(bool in_catalog, ProviderService::check_live_config_exists(state, app, provider.id, report_errors(flag)));
  // An official Copilot card counts as not live even if the catalog has an entry under its id.
  const bool live = in_catalog && (app != AppType::Copilot || !copilot_direct::is_official(provider));
  // Overwrites the mark sent by the caller with what was just found in the catalog.
  ensure_meta(provider).live_config_managed = live;

  if (is_native_key(app)) return ProviderService::save_native_provider(state, app, provider, live, /*is_new=*/false);
  if (app == AppType::WorkBuddy && live) {
    // WorkBuddy's file comes before the row, so a failed file write leaves the row as it was.
    VZ_TRY_VOID(live::write_live_for_state(state, app, provider));
    VZ_TRY_VOID(db.save_provider(app, provider));
    return true;
  }
  // For the remaining tools the row comes first. If the catalog write then fails, the error is
  // returned with the new row already saved.
  VZ_TRY_VOID(db.save_provider(app, provider));
  if (live) VZ_TRY_VOID(live::write_live_for_state(state, app, provider));
  return true;
}

// The row is saved in every accepted case. Tool files follow if the provider is current or the
// tool is in routing mode.
Result<bool> update_direct(const AppState& state, AppType app, const std::optional<Provider>& previous,
                           const Provider& provider) {
  database::Database& db = *state.db;
  const bool in_proxy = mode::current::is_proxy(app);
  VZ_TRY(auto current, effective_current(db, app));
  // With no current provider the optional is empty and compares unequal to any id.
  const bool is_current = current == provider.id;
  const auto& modules = tools::of(state);
  // Refused before the save, so the current Claude Desktop provider cannot become one that its
  // direct mode is unable to use.
  if (app == AppType::ClaudeDesktop && is_current && !in_proxy && modules.claude_desktop->needs_routing(provider)) {
    return std::unexpected(AppError::localized(
        "switch.desktop_needs_routing", "这个供应商要经本地路由才能用（模型映射或托管账号），请先把 Claude Desktop 切到路由模式",
        "This provider only works through local routing (model mapping or a managed account); switch Claude Desktop "
        "to the routing mode first"));
  }
  if (app == AppType::Codex) return ProviderService::update_codex(state, provider, previous, is_current);

  VZ_TRY_VOID(db.save_provider(app, provider));
  if (!is_current && !in_proxy) return true;
  VZ_TRY(bool routed, live::sync_live_for_provider_respecting_mode(state, app, provider,
                                                                     previous ? &*previous : nullptr));
  // MCP is projected again only when the sync reports that it did not go through routing. A
  // failure is logged, and the update still succeeds.
  if (!routed) {
    if (auto synced = modules.mcp->sync_enabled_for_app(state, app); !synced) {
      logger()->warn("保存供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", debug_name(app),
                     synced.error().to_string());
    }
  }
  return true;
}

// Moves the row under `key` to the provider's id. Only an additive provider whose entry is in
// neither key's place in the catalog may move; no tool file is touched.
Result<bool> change_key(const AppState& state, AppType app, std::string_view key, const std::optional<Provider>& previous,
                        Provider& provider) {
  if (!is_additive(app)) {
    return std::unexpected(AppError::message("Only additive-mode providers support changing provider key"));
  }
  if (!previous) {
    return std::unexpected(
        AppError::message(fmt::format("Original provider '{}' does not exist in app '{}'", key, as_str(app))));
  }
  if (app == AppType::OpenCode && is_omo_variant(*previous)) {
    return std::unexpected(AppError::message("Provider key cannot be changed for OMO/OMO Slim providers"));
  }
  // The mark of the old row governs both lookups below: if it is false, an unreadable catalog does
  // not block the move.
  const std::optional<bool> flag = live_mark(*previous);
  VZ_TRY(bool old_in_catalog, ProviderService::check_live_config_exists(state, app, key, report_errors(flag)));
  if (old_in_catalog) {
    return std::unexpected(
        AppError::message("Provider key cannot be changed after the provider has been added to the app config"));
  }
  VZ_TRY(bool new_in_catalog, ProviderService::check_live_config_exists(state, app, provider.id, report_errors(flag)));
  bool taken = new_in_catalog;
  // The new key must be free in two places. The database is asked only if the catalog has no such
  // entry, since one hit is enough to refuse.
  if (!taken) {
    VZ_TRY(auto row, state.db->get_provider_by_id(provider.id, app));
    taken = row.has_value();
  }
  if (taken) {
    return std::unexpected(
        AppError::message(fmt::format("Provider '{}' already exists in app '{}'", provider.id, as_str(app))));
  }
  // Neither key is in the catalog at this point, so the moved row must not claim an entry.
  ensure_meta(provider).live_config_managed = false;
  // Read before the rows change, so the pointer can follow the provider to its new id afterwards.
  const bool was_current = settings::get_current_provider(app) == key;
  // The new row is saved before the old one is deleted. A failure in between leaves two rows and
  // not none.
  VZ_TRY_VOID(state.db->save_provider(app, provider));
  VZ_TRY_VOID(state.db->delete_provider(app, key));
  if (was_current) VZ_TRY_VOID(settings::set_current_provider(app, provider.id));
  return true;
}

}  // namespace

// `old_id` names the row as it is stored, `provider.id` the key wanted. With "a" and "b" the row
// "a" is moved to "b"; without `old_id` both are the same and the update happens in place.
Result<bool> ProviderService::update(const AppState& state, AppType app, std::optional<std::string> old_id,
                                     Provider provider) {
  auto switch_lock = lock_switch_if_owned(state, app);
  const std::string key = old_id.value_or(provider.id);
  // May rewrite the settings, so it has to run before they are validated and saved.
  if (app == AppType::Kimi) VZ_TRY_VOID(keep_kimi_sign_in_section(state, key, provider));
  const auto& modules = tools::of(state);
  // These two modules do the whole update themselves, and the normalising and validation below are
  // not applied here.
  if (app == AppType::Omp) return modules.omp->update(state, key, provider);
  if (app == AppType::Pi) return modules.pi->update(state, key, provider);
  const bool key_changed = key != provider.id;

  // Declared outside the block so that a lock taken inside it is held until the function returns.
  // For tools that cannot be routed it stays empty.
  mode::controller::SettledLock settled;
  if (is_routable(app)) {
    VZ_TRY(settled, mode::controller::lock_settled_blocking(state, app));
  }
  // Read after the locks are taken. It may be empty; `change_key` refuses that, while an update in
  // place goes on without old values.
  VZ_TRY(auto previous, state.db->get_provider_by_id(key, app));

  // Runs ahead of validation, so that the check sees the normalised Claude settings.
  normalize_provider_if_claude(app, provider);
  VZ_TRY_VOID(validate_provider_settings(state, app, provider));
  if (app == AppType::Codex && category_is(provider, "official")) {
    VZ_TRY_VOID(modules.codex->strip_codex_unified_session_bucket_from_settings(provider.settings_config));
  }
  normalize_usage_script_credential_overrides(app, provider);

  if (key_changed) return change_key(state, app, key, previous, provider);
  if (is_additive(app)) return update_additive(state, app, previous, provider);
  return update_direct(state, app, previous, provider);
}

// Keeps Codex's files and the row together: plan, save the row, write the files, and restore the
// old row if the write fails with nothing pending.
Result<bool> ProviderService::update_codex(const AppState& state, const Provider& provider,
                                           const std::optional<Provider>& previous, bool is_current) {
  constexpr AppType app = AppType::Codex;
  database::Database& db = *state.db;
  const bool in_proxy = mode::current::is_proxy(app);
  // Neither current nor routed means that no Codex file depends on this provider, so the row is
  // enough.
  if (!is_current && !in_proxy) {
    VZ_TRY_VOID(db.save_provider(app, provider));
    return true;
  }
  const auto& modules = tools::of(state);
  // Must stay ahead of the save: a refused plan then ends the update with the old row intact.
  if (!in_proxy) VZ_TRY_VOID(modules.codex->plan_direct(db, nullptr, provider));
  // The current provider given exactly what Codex's files hold now (the user's latest settings
  // taken into their row before a switch): the files are the source, and a write made from them
  // could only restate or normalise what the user wrote, or leave a change behind a later
  // refusal. The row alone changes.
  if (!in_proxy) {
    // A failed read does not end the update. It is treated as a difference, and the normal save
    // and write follow.
    if (auto live = ProviderService::read_live_settings(state, app); live && *live == provider.settings_config) {
      VZ_TRY_VOID(db.save_provider(app, provider));
      return true;
    }
  }
  // From here on the row holds the new values, so a failure below has to decide whether to put the
  // old ones back.
  VZ_TRY_VOID(db.save_provider(app, provider));

  Result<void> written;
  if (!in_proxy) {
    // The empty target names no new pointer, as an update does not change which provider is
    // current. A switch passes `pointer_to` at this place.
    written = modules.codex->write_direct(db, *modules.codex_oauth, "apply", previous ? &*previous : nullptr,
                                          provider, mode::PendingTarget{});
  } else if (auto resynced = mode::controller::resync_saved_row_locked(state, app, provider); !resynced) {
    written = std::unexpected(AppError::message(resynced.error()));
  }
  if (written) return true;
  // With an operation still pending for Codex, the new row is kept and not restored. Without a
  // previous row there is nothing to put back.
  if (mode::operation::has_pending(as_str(app)) || !previous) return std::unexpected(std::move(written).error());
  auto restored = db.save_provider(app, *previous);
  if (restored) return std::unexpected(std::move(written).error());
  // Both failures go into one message, because the row now holds values that the files may lack.
  return std::unexpected(AppError::message(fmt::format("更新 Codex 供应商失败: {}; 恢复供应商数据同时失败: {}",
                                                       written.error().to_string(), restored.error().to_string())));
}

// Removes a provider from the database and from the tool files that hold it. The row is read
// first, because the route taken depends on whether it is readable, official or a plugin variant.
Result<void> ProviderService::delete_provider(const AppState& state, AppType app, std::string_view id) {
  auto switch_lock = lock_switch_if_owned(state, app);
  database::Database& db = *state.db;
  VZ_TRY(auto row, db.read_provider(app, id));
  // Tools that cannot be routed pass without a lookup. For the others any reference reported by
  // the mode code blocks the deletion.
  auto refuse_in_use = [&]() -> Result<void> {
    if (!is_routable(app)) return {};
    VZ_TRY(bool referenced, mode::current::is_referenced(db, app, id));
    if (referenced) return std::unexpected(AppError::message(std::string(kInUse)));
    return {};
  };
  // The contents of an unreadable row cannot guide any step on the tool's files, so after the
  // in-use check just the row is deleted.
  if (row && std::holds_alternative<database::UnreadableEntry>(*row)) {
    VZ_TRY_VOID(refuse_in_use());
    return db.delete_provider(app, id);
  }

  const auto& modules = tools::of(state);
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::Agy: {
      VZ_TRY_VOID(refuse_in_use());
      VZ_TRY(bool member, mode::stack::is_member(app, id));
      // The provider leaves the stack before its row goes, so the stack does not keep an id
      // without a row. If leaving fails, the row stays.
      if (member) {
        if (auto left = mode::controller::set_stack_member(state, app, id, false); !left) {
          return std::unexpected(AppError::message(left.error()));
        }
      }
      return db.delete_provider(app, id);
    }
    case AppType::Pi: return modules.pi->remove(state, id);
    case AppType::Omp: return modules.omp->remove(state, id);
    case AppType::Kimi: {
      VZ_TRY(auto native, modules.kimi->get_providers());
      // The Kimi file decides here: an entry that is a sign-in is refused before anything is
      // removed.
      if (const json::value* entry = native.if_contains(id); entry && tools::is_kimi_oauth_provider(*entry)) {
        return std::unexpected(AppError::invalid_input(std::string(kKimiAccountsElsewhere)));
      }
      // Read before the commit, because the commit removes the provider and the cleanup after it
      // needs the old settings.
      VZ_TRY(auto previous, db.get_provider_by_id(id, app));
      VZ_TRY_VOID(modules.kimi->save_and_commit(id, std::nullopt, false, state, nullptr));
      if (previous) {
        // A returned text describes a failed cleanup. The card is gone already, so it is logged
        // and the deletion still succeeds.
        if (auto failure = modules.kimi_oauth->forget_removed_profile(id, previous->settings_config)) {
          logger()->warn("[Kimi] 删除卡片后清理凭据失败: {}", *failure);
        }
      }
      return {};
    }
    case AppType::Dsh:
      // The row deletion goes along as a callback, for the module to run within its own commit.
      return discard(modules.dsh->save_and_commit(id, std::nullopt, false,
                                                  [&db, id] { return db.delete_provider(AppType::Dsh, id); }));
    case AppType::Copilot: {
      VZ_TRY(auto previous, db.get_provider_by_id(id, app));
      // An official Copilot card is only a row, so its catalog is not touched.
      if (previous && copilot_direct::is_official(*previous)) return db.delete_provider(app, id);
      return discard(modules.copilot->save_and_commit(id, std::nullopt, false, state, nullptr));
    }
    default: break;  // opencode, openclaw, hermes, mcode, workbuddy
  }

  VZ_TRY(auto previous, db.get_provider_by_id(id, app));
  if (app == AppType::OpenCode && previous) {
    if (auto variant = tools::omo_variant_of(previous->category)) {
      // Asked before the row is deleted, since the current mark cannot be looked up for it
      // afterwards. Files are removed only if this provider was the current one of its variant.
      VZ_TRY(bool current, db.is_omo_provider_current(app, id, tools::omo_category(*variant)));
      VZ_TRY_VOID(db.delete_provider(app, id));
      if (current) VZ_TRY_VOID(modules.omo->delete_config_file(*variant));
      return {};
    }
  }
  if (app == AppType::WorkBuddy && previous && category_is(*previous, "official")) return db.delete_provider(app, id);
  // Without a row there is no mark, so an unreadable catalog counts as an error and stops the
  // deletion.
  const std::optional<bool> flag = previous ? live_mark(*previous) : std::nullopt;
  VZ_TRY(bool in_catalog, check_live_config_exists(state, app, id, report_errors(flag)));
  // The entry goes first: if its removal fails, the row is still there and the deletion can be
  // repeated.
  if (in_catalog) VZ_TRY_VOID(live::remove_provider_from_live(state, app, id));
  return db.delete_provider(app, id);
}

}  // namespace vevodaz::services::provider
