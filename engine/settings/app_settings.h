// AppSettings: the engine's per-user preferences, the record held in "settings.json".
//
//   auto path = AppSettings::settings_path();           // <home>/.vantrel/vevodaz/settings.json
//   auto read = formats::json::read_text<AppSettings>(text);   // all-or-nothing record read
//   AppSettings::normalize_paths(record);
//   VZ_TRY(std::string text, settings_file_text(record));      // the exact file text
//
// A default-constructed record is the all-absent record (what "{}" reads as). Copying the struct
// is the deep copy the store hands out. The field order is the file's key order; optional fields
// are left out of the file when none. Keys the record does not declare are ignored on reading and
// therefore dropped by the next save. Loading, the store and saving are in store.h; the accessors
// other subsystems use are in accessors.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/json/record_decl.h"
#include "engine/settings/local_migrations.h"
#include "engine/settings/sub_records.h"
#include "engine/settings/sync_settings.h"

namespace vevodaz::settings {

struct AppSettings {
  bool show_in_tray = true;
  bool minimize_to_tray_on_close = true;
  bool use_app_window_controls = false;
  bool enable_claude_plugin_integration = false;
  bool skip_claude_onboarding = false;
  bool launch_on_startup = false;
  bool silent_startup = false;
  bool lightweight_mode = false;
  bool enable_local_proxy = false;
  bool enable_stack_mode = false;
  std::optional<bool> proxy_confirmed;
  std::optional<bool> usage_confirmed;
  std::optional<std::uint32_t> usage_dashboard_refresh_interval_ms;
  std::optional<UsageDisplaySettings> usage_display;
  bool session_auto_sync_enabled = true;
  bool session_content_search_enabled = false;
  bool enable_failover_toggle = false;
  bool show_profile_switcher = false;
  bool show_provider_search = true;
  bool check_tool_updates_on_startup = false;
  bool auto_update_enabled = false;
  bool native_tray_menu = false;
  bool preserve_codex_official_auth_on_switch = false;
  CodexQuotaProtection codex_quota_protection;
  bool codex_proxy_without_official_login = false;
  bool unify_codex_session_history = false;
  std::optional<bool> unify_codex_migrate_existing;
  bool codex_stack_classic_tools = true;
  std::optional<std::string> codex_stack_subagent_model;
  std::optional<std::string> codex_stack_subagent_reasoning_effort;
  std::optional<std::string> codex_stack_auto_review_model;
  std::optional<bool> failover_confirmed;
  std::optional<bool> first_run_notice_confirmed;
  std::optional<bool> new_layout_notice_confirmed;
  std::optional<std::string> whats_new_seen_version;
  std::optional<bool> common_config_confirmed;
  // One of "zh", "zh-TW", "en", "de", "ja", "ko", "ru", "tr" after normalisation.
  std::optional<std::string> language;
  // "left" or "used" after normalisation.
  std::optional<std::string> quota_display;
  std::optional<VisibleApps> visible_apps;
  std::optional<std::vector<std::string>> app_order;
  // Per-tool configuration directory overrides; trimmed and never blank after normalisation; may
  // start with "~" (see resolve_override_path).
  std::optional<std::string> claude_config_dir;
  std::optional<std::string> codex_config_dir;
  std::optional<std::string> gemini_config_dir;
  std::optional<std::string> grok_config_dir;
  std::optional<std::string> opencode_config_dir;
  std::optional<std::string> openclaw_config_dir;
  std::optional<std::string> hermes_config_dir;
  std::optional<std::string> pi_config_dir;
  std::optional<std::string> omp_config_dir;
  std::optional<std::string> dsh_config_dir;
  // Current provider ids, stored exactly as given.
  std::optional<std::string> current_provider_claude;
  std::optional<std::string> current_provider_claude_desktop;
  std::optional<std::string> current_provider_codex;
  std::optional<std::string> current_provider_gemini;
  std::optional<std::string> current_provider_grokbuild;
  std::optional<std::string> current_provider_opencode;
  std::optional<std::string> current_provider_openclaw;
  std::optional<std::string> current_provider_hermes;
  std::optional<std::string> current_provider_agy;
  std::optional<std::string> current_provider_copilot;
  std::optional<std::string> proxy_client_host;
  SyncMethod skill_sync_method = SyncMethod::Auto;
  SkillStorageLocation skill_storage_location = SkillStorageLocation::Vevodaz;
  std::optional<WebDavSyncSettings> webdav_sync;
  std::optional<S3SyncSettings> s3_sync;
  // Carried unchanged (objects keep their member order); nothing in the engine interprets it.
  std::optional<boost::json::value> webdav_backup;
  std::optional<std::uint32_t> backup_interval_hours;
  // Unset means 10 and 0 means 1 (effective_backup_retain_count).
  std::optional<std::uint32_t> backup_retain_count;
  std::optional<std::uint32_t> backup_max_total_mb;
  std::optional<std::string> preferred_terminal;
  std::optional<LocalMigrations> local_migrations;
  // The ChatGPT backend the engine asks for the official Codex model list ("https://chatgpt.com"
  // when unset); scheme, host and an optional port.
  std::optional<std::string> chatgpt_backend_origin;

  // <home>/.vantrel/vevodaz/settings.json, with the home of config::get_home_dir(). The engine
  // directory override is deliberately not consulted: the settings file stays under the home.
  static std::filesystem::path settings_path();

  // Loads the settings file tolerantly through the process-wide store's loader; never fails.
  // See SettingsStore::load_from_file.
  static AppSettings load_from_file();

  // Normalises in place: trims the ten directory overrides (blank ones become none); keeps
  // `language` and `quota_display` only when, trimmed, they are one of their listed values; normalises
  // the sync records and drops one that names no connection. Nothing else is touched.
  static void normalize_paths(AppSettings& record);
};

// The exact text of settings.json for `record` as given (no normalisation, secrets as held):
// two-space indentation, keys in field order, no line break after the final "}".
// Fails with AppError JsonSerialize when a value cannot be written (a non-finite number).
[[nodiscard]] Result<std::string> settings_file_text(const AppSettings& record);

}  // namespace vevodaz::settings

namespace vevodaz::formats::json {

template <>
struct RecordInfo<settings::AppSettings> {
  using T = settings::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::make_tuple(
      field("showInTray", &T::show_in_tray).defaulted_with([] { return true; }),
      field("minimizeToTrayOnClose", &T::minimize_to_tray_on_close).defaulted_with([] { return true; }),
      field("useAppWindowControls", &T::use_app_window_controls).defaulted(),
      field("enableClaudePluginIntegration", &T::enable_claude_plugin_integration).defaulted(),
      field("skipClaudeOnboarding", &T::skip_claude_onboarding).defaulted(),
      field("launchOnStartup", &T::launch_on_startup).defaulted(),
      field("silentStartup", &T::silent_startup).defaulted(),
      field("lightweightMode", &T::lightweight_mode).defaulted(),
      field("enableLocalProxy", &T::enable_local_proxy).defaulted(),
      field("enableStackMode", &T::enable_stack_mode).defaulted(),
      field("proxyConfirmed", &T::proxy_confirmed).defaulted().skip_if_none(),
      field("usageConfirmed", &T::usage_confirmed).defaulted().skip_if_none(),
      field("usageDashboardRefreshIntervalMs", &T::usage_dashboard_refresh_interval_ms).defaulted().skip_if_none(),
      field("usageDisplay", &T::usage_display).defaulted().skip_if_none(),
      field("sessionAutoSyncEnabled", &T::session_auto_sync_enabled).defaulted_with([] { return true; }),
      field("sessionContentSearchEnabled", &T::session_content_search_enabled).defaulted(),
      field("enableFailoverToggle", &T::enable_failover_toggle).defaulted(),
      field("showProfileSwitcher", &T::show_profile_switcher).defaulted(),
      field("showProviderSearch", &T::show_provider_search).defaulted_with([] { return true; }),
      field("checkToolUpdatesOnStartup", &T::check_tool_updates_on_startup).defaulted(),
      field("autoUpdateEnabled", &T::auto_update_enabled).defaulted(),
      field("nativeTrayMenu", &T::native_tray_menu).defaulted(),
      field("preserveCodexOfficialAuthOnSwitch", &T::preserve_codex_official_auth_on_switch).defaulted(),
      field("codexQuotaProtection", &T::codex_quota_protection).defaulted(),
      field("codexProxyWithoutOfficialLogin", &T::codex_proxy_without_official_login).defaulted(),
      field("unifyCodexSessionHistory", &T::unify_codex_session_history).defaulted(),
      field("unifyCodexMigrateExisting", &T::unify_codex_migrate_existing).defaulted().skip_if_none(),
      field("codexStackClassicTools", &T::codex_stack_classic_tools).defaulted_with([] { return true; }),
      field("codexStackSubagentModel", &T::codex_stack_subagent_model).defaulted().skip_if_none(),
      field("codexStackSubagentReasoningEffort", &T::codex_stack_subagent_reasoning_effort).defaulted().skip_if_none(),
      field("codexStackAutoReviewModel", &T::codex_stack_auto_review_model).defaulted().skip_if_none(),
      field("failoverConfirmed", &T::failover_confirmed).defaulted().skip_if_none(),
      field("firstRunNoticeConfirmed", &T::first_run_notice_confirmed).defaulted().skip_if_none(),
      field("newLayoutNoticeConfirmed", &T::new_layout_notice_confirmed).defaulted().skip_if_none(),
      field("whatsNewSeenVersion", &T::whats_new_seen_version).defaulted().skip_if_none(),
      field("commonConfigConfirmed", &T::common_config_confirmed).defaulted().skip_if_none(),
      field("language", &T::language).defaulted().skip_if_none(),
      field("quotaDisplay", &T::quota_display).defaulted().skip_if_none(),
      field("visibleApps", &T::visible_apps).defaulted().skip_if_none(),
      field("appOrder", &T::app_order).defaulted().skip_if_none(),
      field("claudeConfigDir", &T::claude_config_dir).defaulted().skip_if_none(),
      field("codexConfigDir", &T::codex_config_dir).defaulted().skip_if_none(),
      field("geminiConfigDir", &T::gemini_config_dir).defaulted().skip_if_none(),
      field("grokConfigDir", &T::grok_config_dir).defaulted().skip_if_none(),
      field("opencodeConfigDir", &T::opencode_config_dir).defaulted().skip_if_none(),
      field("openclawConfigDir", &T::openclaw_config_dir).defaulted().skip_if_none(),
      field("hermesConfigDir", &T::hermes_config_dir).defaulted().skip_if_none(),
      field("piConfigDir", &T::pi_config_dir).defaulted().skip_if_none(),
      field("ompConfigDir", &T::omp_config_dir).defaulted().skip_if_none(),
      field("dshConfigDir", &T::dsh_config_dir).defaulted().skip_if_none(),
      field("currentProviderClaude", &T::current_provider_claude).defaulted().skip_if_none(),
      field("currentProviderClaudeDesktop", &T::current_provider_claude_desktop).defaulted().skip_if_none(),
      field("currentProviderCodex", &T::current_provider_codex).defaulted().skip_if_none(),
      field("currentProviderGemini", &T::current_provider_gemini).defaulted().skip_if_none(),
      field("currentProviderGrokbuild", &T::current_provider_grokbuild).defaulted().skip_if_none(),
      field("currentProviderOpencode", &T::current_provider_opencode).defaulted().skip_if_none(),
      field("currentProviderOpenclaw", &T::current_provider_openclaw).defaulted().skip_if_none(),
      field("currentProviderHermes", &T::current_provider_hermes).defaulted().skip_if_none(),
      field("currentProviderAgy", &T::current_provider_agy).defaulted().skip_if_none(),
      field("currentProviderCopilot", &T::current_provider_copilot).defaulted().skip_if_none(),
      field("proxyClientHost", &T::proxy_client_host).defaulted().skip_if_none(),
      field("skillSyncMethod", &T::skill_sync_method).defaulted(),
      field("skillStorageLocation", &T::skill_storage_location).defaulted(),
      field("webdavSync", &T::webdav_sync).defaulted().skip_if_none(),
      field("s3Sync", &T::s3_sync).defaulted().skip_if_none(),
      field("webdavBackup", &T::webdav_backup).defaulted().skip_if_none(),
      field("backupIntervalHours", &T::backup_interval_hours).defaulted().skip_if_none(),
      field("backupRetainCount", &T::backup_retain_count).defaulted().skip_if_none(),
      field("backupMaxTotalMb", &T::backup_max_total_mb).defaulted().skip_if_none(),
      field("preferredTerminal", &T::preferred_terminal).defaulted().skip_if_none(),
      field("localMigrations", &T::local_migrations).defaulted().skip_if_none(),
      field("chatgptBackendOrigin", &T::chatgpt_backend_origin).defaulted().skip_if_none());
};

// Compiled once, in app_settings_json.cc.
extern template struct Codec<settings::AppSettings>;

}  // namespace vevodaz::formats::json
