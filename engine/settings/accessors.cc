/*
 * Reads single values out of the settings record and changes one of them, the current provider of
 * a tool. A table of member pointers maps a tool to its two keys, so the directory and provider
 * accessors need no branch per tool. Readers copy their value out while a read guard lives; the
 * setter edits a copy of the record, saves it and only then replaces the stored one. The
 * effective-provider lookup joins reader, database and setter. The overloads without a store
 * argument forward to the same functions on SettingsStore::global().
 */
#include "engine/settings/accessors.h"

#include <array>

#include "engine/core/config.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"

namespace vevodaz::settings {
namespace {

using TextField = std::optional<std::string> AppSettings::*;

// Per tool kind, in AppType index order: its directory-override key and its current-provider key.
struct ToolKeys {
  // A null member pointer in either field means the tool has no such key; callers test for it
  // before applying the pointer to a record.
  TextField override_dir;
  TextField current_provider;
};
// Rows are found by position alone, so they must stay in step with AppType; the trailing names are
// only comments. A missing last row would still compile and read as a tool without keys, since
// omitted elements get null pointers.
constexpr std::array<ToolKeys, 16> kToolKeys = {{
    {&AppSettings::claude_config_dir, &AppSettings::current_provider_claude},            // claude
    {nullptr, &AppSettings::current_provider_claude_desktop},                            // claude-desktop
    {&AppSettings::codex_config_dir, &AppSettings::current_provider_codex},              // codex
    {&AppSettings::gemini_config_dir, &AppSettings::current_provider_gemini},            // gemini
    {&AppSettings::grok_config_dir, &AppSettings::current_provider_grokbuild},           // grokbuild
    {&AppSettings::opencode_config_dir, &AppSettings::current_provider_opencode},        // opencode
    {&AppSettings::openclaw_config_dir, &AppSettings::current_provider_openclaw},        // openclaw
    {&AppSettings::hermes_config_dir, &AppSettings::current_provider_hermes},            // hermes
    {&AppSettings::pi_config_dir, nullptr},                                              // pi
    {nullptr, nullptr},                                                                  // mcode
    {nullptr, nullptr},                                                                  // kimi
    {&AppSettings::dsh_config_dir, nullptr},                                             // dsh
    {nullptr, &AppSettings::current_provider_agy},                                       // agy
    {&AppSettings::omp_config_dir, nullptr},                                             // omp
    {nullptr, &AppSettings::current_provider_copilot},                                   // copilot
    {nullptr, nullptr},                                                                  // workbuddy
}};

// The index is not range-checked: it must be below the 16 rows, so a new AppType needs its row
// first.
const ToolKeys& keys_of(AppType app) { return kToolKeys[index_of(app)]; }

// The text trimmed; none when unset or blank.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  // Blank covers Unicode white space too, such as U+3000. The result is a string of its own, so
  // callers can return it after their guard has gone.
  if (!text) return std::nullopt;
  auto t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::filesystem::path resolve_override_path(std::string_view text) {
  if (text == "~") return config::get_home_dir();
  // Both separators are accepted whatever the platform, as the settings text may use either.
  if (text.starts_with("~/") || text.starts_with("~\\")) {
    std::filesystem::path out = config::get_home_dir();
    std::string_view rest = text.substr(2);
    // Cuts off one piece per turn. "~/a//b\c/" leaves "a//b\c/", which yields "a", an empty piece,
    // "b" and "c"; then nothing is left and the result is home/a/b/c.
    while (!rest.empty()) {
      std::size_t cut = rest.find_first_of("/\\");
      std::string_view piece = rest.substr(0, cut);
      // Joining an empty piece would put a trailing separator on the path, making "~/a/" differ
      // from "~/a".
      if (!piece.empty()) out /= std::string(piece);
      // The last piece has no separator after it. Without this exit, npos + 1 would wrap to 0,
      // nothing would be removed and the loop would not end.
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return out;
  }
  return std::filesystem::path(std::string(text));
}

std::optional<std::filesystem::path> get_override_dir(SettingsStore& store, AppType app) {
  TextField key = keys_of(app).override_dir;
  if (key == nullptr) return std::nullopt;
  std::optional<std::string> text;
  {
    // The inner block ends the read guard before the path is expanded, so the home lookup runs
    // without the settings lock.
    auto guard = store.read();
    text = (*guard).*key;
  }
  if (!text) return std::nullopt;
  return resolve_override_path(*text);
}

std::optional<std::string> get_current_provider(SettingsStore& store, AppType app) {
  TextField key = keys_of(app).current_provider;
  if (key == nullptr) return std::nullopt;
  // The returned copy is made before the guard is destroyed, so it is taken under the lock.
  auto guard = store.read();
  return (*guard).*key;
}

Result<void> set_current_provider(SettingsStore& store, AppType app, std::optional<std::string> id) {
  // Taken before the record is read, so two setters cannot both start from the same old record and
  // lose one change.
  auto guard = store.write();
  // Edits go to a copy because the save can fail; the early return below then leaves the stored
  // record untouched.
  AppSettings copy = *guard;
  if (TextField key = keys_of(app).current_provider) copy.*key = std::move(id);
  // Done before saving, so the file and the record in memory receive the same normalized paths.
  AppSettings::normalize_paths(copy);
  VZ_TRY_VOID(store.save_settings_file(copy));
  *guard = std::move(copy);
  return {};
}

Result<std::optional<std::string>> get_effective_current_provider(SettingsStore& store, const ProviderLookup* database,
                                                                  AppType app) {
  // The reader's guard is gone once this returns. That matters further down, where the setter
  // takes the write guard of the same store.
  std::optional<std::string> stored = get_current_provider(store, app);
  if (database == nullptr) return stored;
  if (stored) {
    // A failed query returns here and is not taken for a missing provider, so the stored id
    // survives a database error.
    VZ_TRY(bool exists, database->provider_exists(*stored, app));
    if (exists) return stored;
    log::get("settings")->warn("本地 settings 中的供应商 {} ({}) 在数据库中不存在，将清理并 fallback 到数据库", *stored,
                               as_str(app));
    (void)set_current_provider(store, app, std::nullopt);
  }
  // The answer is not written back to the settings, so later calls ask the database again until an
  // id is set.
  return database->get_current_provider(app);
}

std::optional<std::string> get_proxy_client_host(SettingsStore& store) {
  auto guard = store.read();
  return trimmed(guard->proxy_client_host);
}

std::uint32_t effective_backup_retain_count(SettingsStore& store) {
  auto guard = store.read();
  // Unset and 0 are different cases: unset gives 10, 0 is raised to 1, and 25 stays 25.
  if (!guard->backup_retain_count) return 10;
  return *guard->backup_retain_count == 0 ? 1 : *guard->backup_retain_count;
}

std::pair<std::optional<std::string>, std::optional<std::string>> codex_stack_subagent(SettingsStore& store) {
  // One guard covers both reads, so model and effort come from the same state of the settings.
  auto guard = store.read();
  return {trimmed(guard->codex_stack_subagent_model), trimmed(guard->codex_stack_subagent_reasoning_effort)};
}

std::optional<std::string> codex_stack_auto_review_model(SettingsStore& store) {
  auto guard = store.read();
  return trimmed(guard->codex_stack_auto_review_model);
}

bool unify_codex_session_history(SettingsStore& store) { return store.read()->unify_codex_session_history; }
bool codex_proxy_without_official_login(SettingsStore& store) {
  return store.read()->codex_proxy_without_official_login;
}
bool preserve_codex_official_auth_on_switch(SettingsStore& store) {
  return store.read()->preserve_codex_official_auth_on_switch;
}
std::string chatgpt_backend_origin(SettingsStore& store) {
  // trimmed() takes a reference into the guarded record; the temporary guard lives until the end
  // of this full expression, so the text is copied before the lock is released.
  return trimmed(store.read()->chatgpt_backend_origin).value_or("https://chatgpt.com");
}
CodexQuotaProtection codex_quota_protection(SettingsStore& store) { return store.read()->codex_quota_protection; }

std::optional<std::filesystem::path> get_override_dir(AppType app) {
  return get_override_dir(SettingsStore::global(), app);
}
std::optional<std::string> get_current_provider(AppType app) {
  return get_current_provider(SettingsStore::global(), app);
}
Result<void> set_current_provider(AppType app, std::optional<std::string> id) {
  return set_current_provider(SettingsStore::global(), app, std::move(id));
}
Result<std::optional<std::string>> get_effective_current_provider(const ProviderLookup* database, AppType app) {
  return get_effective_current_provider(SettingsStore::global(), database, app);
}
std::optional<std::string> get_proxy_client_host() { return get_proxy_client_host(SettingsStore::global()); }
std::uint32_t effective_backup_retain_count() { return effective_backup_retain_count(SettingsStore::global()); }
std::pair<std::optional<std::string>, std::optional<std::string>> codex_stack_subagent() {
  return codex_stack_subagent(SettingsStore::global());
}
std::optional<std::string> codex_stack_auto_review_model() {
  return codex_stack_auto_review_model(SettingsStore::global());
}
bool unify_codex_session_history() { return unify_codex_session_history(SettingsStore::global()); }
bool codex_proxy_without_official_login() { return codex_proxy_without_official_login(SettingsStore::global()); }
std::string chatgpt_backend_origin() { return chatgpt_backend_origin(SettingsStore::global()); }
CodexQuotaProtection codex_quota_protection() { return codex_quota_protection(SettingsStore::global()); }
bool preserve_codex_official_auth_on_switch() {
  return preserve_codex_official_auth_on_switch(SettingsStore::global());
}

}  // namespace vevodaz::settings
