// Switching a tool's active provider, and answering which one is current.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/core/redact.h"
#include "engine/database/database.h"
#include "engine/mode/current.h"
#include "engine/mode/live_state.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/codex/direct.h"
#include "engine/services/provider/copilot_direct.h"
#include "engine/services/provider/gemini/direct.h"
#include "engine/services/provider/grok/direct.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_steps.h"
#include "engine/settings/accessors.h"
#include "engine/tools/codex_config.h"
// Last: its namespace `services::provider::live` would hide `vevodaz::live` in the headers above.
#include "engine/services/provider/live.h"

namespace vevodaz::services::provider {
namespace {

namespace json = boost::json;

// Moves a tool to another provider and answers which one is current. `switch_provider` runs
// `switch_steps` and logs the outcome; the steps take the tool's lock, hand some tools to their
// own modules, load the row and then branch on the mode. In routing mode the route is switched,
// otherwise `switch_normal` writes the client configuration, or a catalog entry for additive
// tools. Errors end the switch, while a failed cleanup after the main write becomes a warning in
// the result. Reading the current provider follows the same split: the route first in routing
// mode, then the stored pointer.
constexpr std::string_view kNone = "（无）";

// The refusals a switch logs at info level rather than as failures.
bool is_refusal(const AppError& error) {
  // These keys must match the ones given to the localized errors below. If one changes there
  // alone, that refusal is logged as a failure.
  const std::string_view key = error.key();
  return key == "agy.switch.unsupported" || key == "copilot.switch.unsupported" ||
         key == "switch.official_blocked_by_proxy";
}

AppError not_found(std::string_view id) { return AppError::message(fmt::format("供应商 {} 不存在", id)); }

json::value route_status(const mode::controller::RouteSwitch& route) {
  // Indexed by the numeric value of the enum, so the texts must keep the order of its enumerators:
  // value 1 gives "Route".
  static constexpr std::string_view kForms[] = {"Unattached", "Route", "Stack"};
  return json::object{{"rewritten", route.rewritten},
                      {"clientForm", kForms[static_cast<std::size_t>(route.client_form)]}};
}

// The previous provider of a direct tool: the current one's row, when it is among the rows.
const Provider* previous_of(const ProviderRows& rows, const std::optional<std::string>& current) {
  // The result points into `rows` and is valid only while they live. It is null without a current
  // provider, or when its row is not among the readable ones.
  return current ? rows.find(*current) : nullptr;
}

// Returns nothing on purpose: the provider's configuration is already written by this point, so a
// failed MCP sync is logged and the switch still counts as done.
void resync_mcp(const AppState& state, AppType app) {
  if (auto synced = tools::of(state).mcp->sync_enabled_for_app(state, app); !synced) {
    logger()->warn("切换供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", as_str(app), synced.error().to_string());
  }
}

// No current pointer is set in this function. The writers receive the target, as a plain id or as
// a `PendingTarget`, together with the provider. A tool without a case gets an empty result and
// nothing is written.
Result<SwitchResult> switch_direct(const AppState& state, AppType app, std::string_view id, const Provider& p,
                                   const ProviderRows& rows) {
  database::Database& db = *state.db;
  const auto& modules = tools::of(state);
  // A failed lookup is treated like having no current provider. The switch goes on, with a null
  // `previous` and the placeholder in the log line.
  auto current = effective_current(db, app);
  std::optional<std::string> current_id = current ? *current : std::nullopt;
  logger()->info("[SWITCH] {} 直连：{} → {}，写客户端配置", as_str(app), current_id.value_or(std::string(kNone)), id);
  const Provider* previous = previous_of(rows, current_id);
  SwitchResult result;
  switch (app) {
    case AppType::Claude:
      VZ_TRY_VOID(claude_direct::write(db, previous, p, std::string(id)));
      resync_mcp(state, app);
      return result;
    case AppType::ClaudeDesktop:
      // Checked ahead of the write, so a refused switch leaves the client files as they were.
      if (modules.claude_desktop->needs_routing(p)) {
        return std::unexpected(AppError::localized(
            "switch.desktop_needs_routing",
            "这个供应商要经本地路由才能用（模型映射或托管账号），请先把 Claude Desktop 切到路由模式",
            "This provider only works through local routing (model mapping or a managed account); switch Claude "
            "Desktop to the routing mode first"));
      }
      VZ_TRY_VOID(modules.claude_desktop->write_direct(db, "switch", p, mode::PendingTarget::pointer_to(std::string(id))));
      return result;
    case AppType::Codex: {
      VZ_TRY_VOID(modules.codex->write_direct(db, *modules.codex_oauth, "switch", previous, p,
                                              mode::PendingTarget::pointer_to(std::string(id))));
      // A provider on Codex's own OpenAI provider may get its login back in auth.json.
      const bool third_party = !category_is(p, "official") && !modules.codex->is_codex_official_provider(p) &&
                               !codex_direct::signs_in_with_login_file(p);
      if (third_party && !settings::preserve_codex_official_auth_on_switch()) {
        std::error_code ec;
        // The overload with an error code does not throw. If the path cannot be examined it
        // answers false, and no warning is added.
        if (std::filesystem::exists(codex_config::get_codex_auth_path(), ec)) {
          logger()->warn("Codex auth.json still present after a preservation-off third-party switch");
          // A warning and not an error, because the new configuration has already been written.
          result.warnings.emplace_back("codex_auth_cleanup_failed");
        }
      }
      return result;
    }
    case AppType::Gemini:
      VZ_TRY_VOID(gemini_direct::switch_to(db, p));
      return result;
    case AppType::GrokBuild:
      VZ_TRY_VOID(grok_direct::write(db, "switch", previous, p, std::string(id)));
      return result;
    default: return result;
  }
}

// An OpenCode plugin variant: its files from the row, its current mark, the other variant's files
// removed (a failure there is a warning).
Result<SwitchResult> switch_omo_variant(const AppState& state, AppType app, std::string_view id,
                                        tools::OmoVariant variant) {
  const auto& omo = *tools::of(state).omo;
  // The mark moves first, because the write after it receives the variant but no id and so depends
  // on which provider is marked current.
  VZ_TRY_VOID(state.db->set_omo_provider_current(app, id, tools::omo_category(variant)));
  VZ_TRY_VOID(omo.write_config_to_file(state, variant));
  SwitchResult result;
  // There are two variants, so choosing one names the other: a switch to `OmoSlim` removes the
  // files of `Omo`.
  const auto other = variant == tools::OmoVariant::Omo ? tools::OmoVariant::OmoSlim : tools::OmoVariant::Omo;
  if (auto removed = omo.delete_config_file(other); !removed) {
    logger()->warn("切到 {} 后删除另一个 OMO 变体的配置失败: {}", id, removed.error().to_string());
    result.warnings.push_back(fmt::format("omo_variant_cleanup_failed:{}", id));
  }
  return result;
}

// Writes the entry into the tool's catalog first and then records in the row that it is there. If
// the row cannot be saved the entry is taken out again, so that the catalog does not hold an entry
// the row fails to claim.
Result<SwitchResult> switch_catalog(const AppState& state, AppType app, std::string_view id, const Provider& p) {
  const auto& modules = tools::of(state);
  VZ_TRY_VOID(live::write_live_for_state(state, app, p));
  SwitchResult result;
  if (app == AppType::Hermes) {
    // The catalog entry is in place by now, so a failure to set the defaults is passed on as a
    // warning carrying the id.
    if (auto defaults = modules.hermes->apply_switch_defaults(id, p.settings_config); !defaults) {
      logger()->warn("Failed to update Hermes model defaults after switching to '{}': {}", id,
                     defaults.error().to_string());
      result.warnings.push_back(fmt::format("hermes_model_defaults_failed:{}", id));
    }
  }
  // Both false and a missing mark lead to the save. A row already marked true needs no write and
  // so has nothing to roll back.
  if (live_mark(p) != true) {
    Provider marked = p;
    ensure_meta(marked).live_config_managed = true;
    if (auto saved = state.db->save_provider(app, marked); !saved) {
      const std::string save_error = saved.error().to_string();
      // The undo removes the whole entry by id. The switch fails either way; when the undo fails
      // as well, the message carries both causes.
      if (auto rolled_back = live::remove_provider_from_live(state, app, id); rolled_back) {
        return std::unexpected(AppError::message(fmt::format(
            "Failed to persist live_config_managed for '{}' after writing live config; live changes were rolled "
            "back: {}",
            id, save_error)));
      } else {
        return std::unexpected(AppError::message(
            fmt::format("Failed to persist live_config_managed for '{}' after writing live config: {}; additionally "
                        "failed to roll back live config: {}",
                        id, save_error, rolled_back.error().to_string())));
      }
    }
  }
  // Runs after the mark is saved, so a switch that was rolled back does not touch the MCP
  // configuration.
  resync_mcp(state, app);
  return result;
}

// Picks the path for a tool. The early cases return before the rows are loaded, and the refusals
// come before any write.
Result<SwitchResult> switch_steps(const AppState& state, AppType app, std::string_view id) {
  // The guard lives until the function returns, which covers loading the row as well as writing
  // it. For tools outside the locked group it is empty.
  auto switch_lock = lock_switch_if_owned(state, app);
  const auto& modules = tools::of(state);
  switch (app) {
    case AppType::Pi: return modules.pi->enable(state, id);
    case AppType::Omp: return modules.omp->enable(state, id);
    case AppType::Agy:
      return std::unexpected(AppError::localized("agy.switch.unsupported",
                                                 "Antigravity 的卡片不需要启用，用「打开终端」启动即可",
                                                 "Antigravity cards are not enabled; use Open terminal to start one"));
    case AppType::Copilot:
      // Copilot's row is read and checked by the method called here, so it does not need the load
      // below.
      VZ_TRY_VOID(ProviderService::add_copilot_to_live(state, id));
      return SwitchResult{};
    default: break;
  }

  VZ_TRY(auto loaded, state.db->load_providers(app, false));
  // Looked at before the readable rows, so a damaged row reports its own reason and not "does not
  // exist".
  for (const auto& entry : loaded.unreadable) {
    if (entry.id == id) return std::unexpected(AppError::database(entry.reason));
  }
  const ProviderRows& rows = loaded.rows;
  const Provider* found = rows.find(id);
  if (found == nullptr) return std::unexpected(not_found(id));
  const Provider& p = *found;

  if (app == AppType::OpenCode && is_omo_variant(p)) return ProviderService::switch_normal(state, app, id, rows);
  if (app == AppType::Kimi) {
    // The sign-in is checked before the commit, so a profile that is not signed in stops the
    // switch with file and row unchanged.
    VZ_TRY_VOID(modules.kimi_oauth->ensure_profile_signed_in(p.settings_config));
    // The mark goes on a copy, since `p` refers to a row inside the loaded set. The module is
    // given the settings for its file and the marked copy for the database.
    Provider marked = p;
    ensure_meta(marked).live_config_managed = true;
    VZ_TRY_VOID(modules.kimi->switch_and_commit(id, p.settings_config, marked, state));
    return SwitchResult{};
  }
  if (app == AppType::Dsh) {
    Provider marked = p;
    ensure_meta(marked).live_config_managed = true;
    database::Database& db = *state.db;
    // The row save is handed over as a callback, so that the module can make it part of its own
    // commit.
    VZ_TRY_VOID(modules.dsh->save_and_commit(id, p.settings_config, /*is_new=*/false,
                                             [&db, &marked] { return db.save_provider(AppType::Dsh, marked); }));
    return SwitchResult{};
  }
  if (app == AppType::WorkBuddy && category_is(p, "official")) {
    return std::unexpected(AppError::localized(
        "workbuddy.switch.official",
        "WorkBuddy 官方登录卡不写进模型配置；在供应商列表点这张卡的「添加」会切换到它绑定的账号",
        "WorkBuddy official sign-in cards are not written to the model config; click Add on the card in the provider "
        "list to switch to its account"));
  }

  // The guard stays alive to the end of the function, spanning the mode check and whichever write
  // follows.
  VZ_TRY(auto settled, mode::controller::lock_settled_blocking(state, app));
  if (!mode::current::is_proxy(app)) return ProviderService::switch_normal(state, app, id, rows);

  // An official provider passes in routing mode only if its takeover is supported. The check
  // stands before the route switch, so a refusal leaves the route alone.
  if (category_is(p, "official") && !official_provider_supports_proxy_takeover(state, app, p)) {
    return std::unexpected(AppError::localized(
        "switch.official_blocked_by_proxy",
        "路由模式下不能切换到官方供应商，使用代理访问官方 API 可能导致账号被封禁。请先退出路由模式，或选择第三方供应商。",
        "Cannot switch to an official provider in routing mode. Using a proxy with official APIs may cause account "
        "bans."));
  }
  // Read for the log line only; the switch itself does not use it.
  auto route = mode::current::mode_state(app).proxy_route;
  logger()->info("[SWITCH] {} 代理模式：路由 {} → {}", as_str(app), route.value_or(std::string(kNone)), id);
  auto switched = mode::controller::switch_route_locked(state, app, p);
  if (!switched) return std::unexpected(ProviderService::switch_inner(switched.error()));
  SwitchResult result;
  // Filled in routing mode alone, so callers can tell a route switch from a configuration write.
  result.route = route_status(*switched);
  return result;
}

}  // namespace

// Logs each outcome once: refusals and clean switches as info, success with warnings as a warning,
// other failures as errors. The result is returned unchanged.
Result<SwitchResult> ProviderService::switch_provider(const AppState& state, AppType app, std::string_view id) {
  const std::string_view tool = as_str(app);
  auto result = switch_steps(state, app, id);
  if (!result) {
    if (is_refusal(result.error())) {
      logger()->info("[SWITCH] {} 拒绝切到 {}: {}", tool, id, result.error().to_string());
    } else {
      // The text of an unexpected failure goes through `error_for_log` first. The refusals above
      // are fixed texts and skip it.
      logger()->error("[SWITCH] {} 切到 {} 失败: {}", tool, id, error_for_log(result.error().to_string()));
    }
  } else if (result->warnings.empty()) {
    logger()->info("[SWITCH] {} 切到 {} 完成", tool, id);
  } else {
    logger()->warn("[SWITCH] {} 切到 {} 完成，有警告: {}", tool, id, result->warnings);
  }
  return result;
}

// Looks the id up again in the rows it was given, so a caller passing an id that is not among them
// gets "not found". The mode is not checked here; `switch_steps` does that before calling.
Result<SwitchResult> ProviderService::switch_normal(const AppState& state, AppType app, std::string_view id,
                                                    const ProviderRows& rows) {
  const Provider* found = rows.find(id);
  if (found == nullptr) return std::unexpected(not_found(id));
  const Provider& p = *found;
  if (!is_additive(app)) return switch_direct(state, app, id, p, rows);
  logger()->info("[SWITCH] {} 写入 {}（累加式应用）", as_str(app), id);
  if (app == AppType::OpenCode) {
    // Plugin variants have files of their own, so they must branch off before the catalog path.
    if (auto variant = tools::omo_variant_of(p.category)) return switch_omo_variant(state, app, id, *variant);
  }
  return switch_catalog(state, app, id, p);
}

AppError ProviderService::switch_inner(std::string_view route_error) {
  return AppError::message(fmt::format("切换路由失败: {}", route_error));
}

Result<void> ProviderService::add_copilot_to_live(const AppState& state, std::string_view id) {
  VZ_TRY(auto row, state.db->get_provider_by_id(id, AppType::Copilot));
  if (!row) return std::unexpected(not_found(id));
  // The settings need a "provider" member that is an object: {"provider": "x"} is refused just
  // like a missing member.
  if (category_is(*row, "official") || !has_object_member(row->settings_config, "provider")) {
    return std::unexpected(AppError::localized(
        "copilot.switch.unsupported", "GitHub Copilot CLI 的官方卡片不需要启用，用「打开终端」启动即可",
        "GitHub Copilot CLI official cards are not enabled; use Open terminal to start one"));
  }
  VZ_TRY_VOID(validate_provider_settings(state, AppType::Copilot, *row));
  // Set on the loaded copy after validation. The stored row changes only when the module commits
  // it along with the entry.
  ensure_meta(*row).live_config_managed = true;
  return tools::of(state).copilot->add_and_commit(id, row->settings_config, state, *row);
}

// An empty string means that no current provider is known. Tools without a branch below, such as
// Hermes, get that answer every time.
Result<std::string> ProviderService::current(const AppState& state, AppType app) {
  const auto& modules = tools::of(state);
  if (is_routable(app) || app == AppType::Agy) {
    if (mode::current::is_proxy(app)) {
      VZ_TRY(auto route, mode::current::proxy_route_id(*state.db, app));
      // Without a route the answer falls through to the stored pointer.
      if (route) return *route;
    }
    VZ_TRY(auto current, effective_current(*state.db, app));
    return current.value_or(std::string());
  }
  if (app == AppType::Kimi) {
    VZ_TRY(auto current, modules.kimi->current_provider());
    return current.value_or(std::string());
  }
  if (app == AppType::Copilot) {
    auto current = modules.copilot->current_provider();
    // A failed read is logged and answered with an empty string, whereas for Kimi the error goes
    // back to the caller.
    if (!current) {
      logger()->warn("读取 GitHub Copilot CLI 默认模型失败: {}", current.error().to_string());
      return std::string();
    }
    return current->value_or(std::string());
  }
  return std::string();
}

}  // namespace vevodaz::services::provider
