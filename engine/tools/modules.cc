#include "engine/tools/modules.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/database/database.h"
#include "engine/formats/json/record.h"
#include "engine/services/omo/omo_service.h"
#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/copilot_config/files.h"
#include "engine/tools/copilot_config/legacy.h"
#include "engine/tools/copilot_config/validation.h"
#include "engine/tools/copilot_config/writes.h"
#include "engine/tools/dsh_config/checks.h"
#include "engine/tools/dsh_config/providers.h"
#include "engine/tools/dsh_config/receipt.h"
#include "engine/tools/dsh_config/save_and_commit.h"
#include "engine/tools/kimi_config.h"
#include "engine/tools/mcode_config.h"
#include "engine/tools/hermes_config/file.h"
#include "engine/tools/hermes_config/sections.h"
#include "engine/tools/openclaw_config/providers.h"
#include "engine/tools/opencode_config.h"
#include "engine/tools/usage_credentials.h"
#include "engine/tools/workbuddy_config.h"

namespace vevodaz {

std::string bound_account_unavailable(std::string_view account_id) {
  return fmt::format("绑定的 ChatGPT 账号不可用，请在供应商卡片中点击“选择账号”并重新绑定: {}", account_id);
}

}  // namespace vevodaz

namespace vevodaz::tools {

AppError module_missing(AppType app) {
  return AppError::localized("tool.module_missing", fmt::format("暂不支持 {} 的配置文件", as_str(app)),
                             fmt::format("{}'s configuration files are not supported yet", as_str(app)));
}

std::string_view omo_category(OmoVariant variant) { return variant == OmoVariant::Omo ? "omo" : "omo-slim"; }
std::string_view omo_label(OmoVariant variant) { return variant == OmoVariant::Omo ? "OMO" : "OMO Slim"; }
std::optional<OmoVariant> omo_variant_of(const std::optional<std::string>& category) {
  if (!category) return std::nullopt;
  if (*category == "omo") return OmoVariant::Omo;
  if (*category == "omo-slim") return OmoVariant::OmoSlim;
  return std::nullopt;
}

namespace {

// Absent stand-ins: each fallible call is `module_missing` of its tool; predicates are false.
std::unexpected<AppError> missing(AppType app) {
  return std::unexpected(module_missing(app));
}

class AbsentCodex final : public CodexModule {
  static constexpr AppType kApp = AppType::Codex;

 public:
  Result<boost::json::value> read_codex_live_settings() const override { return missing(kApp); }
  Result<std::optional<boost::json::value>> read_codex_model_catalog_simplified_from_live() const override {
    return missing(kApp);
  }
  Result<void> validate_config_toml(std::string_view) const override { return missing(kApp); }
  Result<void> strip_codex_unified_session_bucket_from_settings(boost::json::value&) const override {
    return missing(kApp);
  }
  std::optional<std::string> extract_codex_api_key(const boost::json::value&,
                                                   std::optional<std::string_view>) const override {
    return std::nullopt;
  }
  bool codex_auth_has_login_material(const boost::json::value&) const override { return false; }
  bool is_codex_official_provider(const Provider&) const override { return false; }
  Result<void> plan_direct(database::Database&, const Provider*, const Provider&) const override {
    return missing(kApp);
  }
  Result<void> write_direct(database::Database&, CodexOAuthManager&, std::string_view, const Provider*, const Provider&,
                            const mode::PendingTarget&) const override {
    return missing(kApp);
  }
  Result<boost::json::value> codex_managed_oauth_auth_value(const ManagedTokenBundle&) const override {
    return missing(kApp);
  }
};

// The Codex module registered from above this layer, if any.
struct CodexRegistry {
  std::mutex mutex;
  std::shared_ptr<const CodexModule> module;
};
CodexRegistry& codex_registry() {
  static CodexRegistry registry;
  return registry;
}

// Forwards to the Codex module registered at the time of each call; the absent stand-in answers
// while none is. The registered module is held for the whole call.
class RegisteredCodex final : public CodexModule {
 public:
  Result<boost::json::value> read_codex_live_settings() const override { return target()->read_codex_live_settings(); }
  Result<std::optional<boost::json::value>> read_codex_model_catalog_simplified_from_live() const override {
    return target()->read_codex_model_catalog_simplified_from_live();
  }
  Result<void> validate_config_toml(std::string_view text) const override {
    return target()->validate_config_toml(text);
  }
  Result<void> strip_codex_unified_session_bucket_from_settings(boost::json::value& settings) const override {
    return target()->strip_codex_unified_session_bucket_from_settings(settings);
  }
  std::optional<std::string> extract_codex_api_key(const boost::json::value& auth,
                                                   std::optional<std::string_view> config) const override {
    return target()->extract_codex_api_key(auth, config);
  }
  bool codex_auth_has_login_material(const boost::json::value& auth) const override {
    return target()->codex_auth_has_login_material(auth);
  }
  bool is_codex_official_provider(const Provider& provider) const override {
    return target()->is_codex_official_provider(provider);
  }
  Result<void> plan_direct(database::Database& db, const Provider* previous, const Provider& provider) const override {
    return target()->plan_direct(db, previous, provider);
  }
  Result<void> write_direct(database::Database& db, CodexOAuthManager& oauth, std::string_view op,
                            const Provider* previous, const Provider& provider,
                            const mode::PendingTarget& pending) const override {
    return target()->write_direct(db, oauth, op, previous, provider, pending);
  }
  Result<boost::json::value> codex_managed_oauth_auth_value(const ManagedTokenBundle& bundle) const override {
    return target()->codex_managed_oauth_auth_value(bundle);
  }

 private:
  struct Target {
    std::shared_ptr<const CodexModule> held;
    const CodexModule* raw;
    const CodexModule* operator->() const { return raw; }
  };
  Target target() const {
    std::shared_ptr<const CodexModule> held;
    {
      auto& r = codex_registry();
      std::scoped_lock lock(r.mutex);
      held = r.module;
    }
    const CodexModule* raw = held ? held.get() : &absent_;
    return Target{std::move(held), raw};
  }
  AbsentCodex absent_;
};

// Claude Desktop: its module is built (engine/tools/claude_desktop_config).
class ClaudeDesktopConfigModule final : public ClaudeDesktopModule {
 public:
  bool needs_routing(const Provider& provider) const override { return claude_desktop_config::needs_routing(provider); }
  Result<void> validate_direct_provider(const Provider& provider) const override {
    return claude_desktop_config::validate_direct_provider(provider);
  }
  Result<void> validate_proxy_provider(const Provider& provider) const override {
    return claude_desktop_config::validate_proxy_provider(provider);
  }
  Result<void> write_direct(database::Database& db, std::string_view op, const Provider& provider,
                            const mode::PendingTarget& target) const override {
    return claude_desktop_config::write_direct(db, op, &provider, target);
  }
  Result<void> apply_provider(database::Database& db, const Provider& provider) const override {
    return claude_desktop_config::apply_provider(db, provider);
  }
};

// OpenCode: its module is built (engine/tools/opencode_config).
class OpenCodeConfigModule final : public OpenCodeModule {
 public:
  Result<std::filesystem::path> get_opencode_config_path() const override {
    return opencode_config::get_opencode_config_path();
  }
  Result<boost::json::value> read_opencode_config_from_path(const std::filesystem::path& path) const override {
    return opencode_config::read_opencode_config_from_path(path);
  }
  Result<ProviderMap> get_providers() const override { return opencode_config::get_providers(); }
  Result<Fragment> provider_fragment(std::string_view id, const boost::json::value& settings,
                                     std::optional<OpenCodeConfigFormat> format) const override {
    VZ_TRY(auto fragment, opencode_config::provider_fragment(id, settings, format));
    return Fragment{*fragment.first, fragment.second == OpenCodeConfigFormat::V2};
  }
  Result<void> validate_native_provider(std::string_view id, const boost::json::value& fragment) const override {
    return opencode_config::validate_native_provider(id, fragment);
  }
  Result<void> set_provider_with_format(std::string_view id, const boost::json::value& fragment,
                                        bool native) const override {
    return opencode_config::set_provider_with_format(id, fragment,
                                                     native ? OpenCodeConfigFormat::V2 : OpenCodeConfigFormat::V1);
  }
  Result<void> remove_provider(std::string_view id) const override { return opencode_config::remove_provider(id); }
  Result<std::optional<std::string>> get_default_model() const override {
    return opencode_config::get_default_model();
  }
  Result<void> set_default_model(std::string_view model) const override {
    return opencode_config::set_default_model(model);
  }
};

// The OpenCode plugin: its writer is built (engine/services/omo).
class OmoConfigService final : public OmoService {
 public:
  Result<void> write_config_to_file(const AppState& state, OmoVariant variant) const override {
    return service_.write_config_to_file(*state.db, spec(variant));
  }
  Result<void> write_provider_config_to_file(const Provider& provider, OmoVariant variant) const override {
    return service_.write_provider_config_to_file(provider, spec(variant));
  }
  Result<void> delete_config_file(OmoVariant variant) const override {
    return service_.delete_config_file(spec(variant));
  }

 private:
  static const services::omo::OmoVariant& spec(OmoVariant variant) {
    return variant == OmoVariant::Omo ? services::omo::kOmo : services::omo::kOmoSlim;
  }
  services::omo::OmoService service_;
};

// OpenClaw: its module is built (engine/tools/openclaw_config).
class OpenClawConfigModule final : public OpenClawModule {
 public:
  Result<boost::json::value> read_openclaw_config() const override { return openclaw_config::read_openclaw_config(); }
  Result<ProviderMap> get_providers() const override { return openclaw_config::get_providers(); }
  std::optional<std::string> typed_provider_error(const boost::json::value& settings) const override {
    auto typed = formats::json::read_value<openclaw_config::OpenClawProviderConfig>(settings);
    if (typed) return std::nullopt;
    return typed.error().to_string();
  }
  Result<void> set_typed_provider(std::string_view id, const boost::json::value& settings) const override {
    auto typed = formats::json::read_value<openclaw_config::OpenClawProviderConfig>(settings);
    if (!typed) return std::unexpected(AppError::json_serialize(std::move(typed).error()));
    VZ_TRY_VOID(openclaw_config::set_typed_provider(id, *typed));
    return {};
  }
  Result<void> set_provider(std::string_view id, const boost::json::value& settings) const override {
    VZ_TRY_VOID(openclaw_config::set_provider(id, settings));
    return {};
  }
  Result<void> remove_provider(std::string_view id) const override {
    VZ_TRY_VOID(openclaw_config::remove_provider(id));
    return {};
  }
  Result<std::optional<boost::json::value>> get_agents_defaults() const override {
    VZ_TRY(auto defaults, openclaw_config::get_agents_defaults());
    if (!defaults) return std::optional<boost::json::value>();
    return std::optional<boost::json::value>(formats::json::to_value(*defaults));
  }
  Result<void> set_agents_defaults(const boost::json::value& defaults) const override {
    auto typed = formats::json::read_value<openclaw_config::OpenClawAgentsDefaults>(defaults);
    if (!typed) {
      return std::unexpected(
          AppError::config(fmt::format("Failed to parse agents.defaults: {}", typed.error().to_string())));
    }
    VZ_TRY_VOID(openclaw_config::set_agents_defaults(*typed));
    return {};
  }
};

// Hermes: its module is built (engine/tools/hermes_config); backup paths are not passed on.
class HermesConfigModule final : public HermesModule {
 public:
  Result<boost::json::value> read_hermes_config_as_json() const override {
    VZ_TRY(auto doc, hermes_config::read_hermes_config());
    return hermes_config::yaml_to_json(doc);
  }
  Result<ProviderMap> get_providers() const override { return hermes_config::get_providers(); }
  Result<void> set_provider(std::string_view name, const boost::json::value& settings) const override {
    VZ_TRY_VOID(hermes_config::set_provider(name, settings));
    return {};
  }
  Result<void> remove_provider(std::string_view name) const override {
    VZ_TRY_VOID(hermes_config::remove_provider(name));
    return {};
  }
  Result<void> apply_switch_defaults(std::string_view name, const boost::json::value& settings) const override {
    VZ_TRY_VOID(hermes_config::apply_switch_defaults(name, settings));
    return {};
  }
  Result<std::optional<boost::json::object>> get_model_config() const override {
    VZ_TRY(auto record, hermes_config::get_model_config());
    if (!record) return std::optional<boost::json::object>();
    return std::optional<boost::json::object>(hermes_config::model_config_to_json(*record));
  }
  Result<void> set_model_config(const boost::json::object& model) const override {
    VZ_TRY(auto record, hermes_config::model_config_from_json(boost::json::value(model)));
    VZ_TRY_VOID(hermes_config::set_model_config(record));
    return {};
  }
};

// MiniMax Code: its module is built (engine/tools/mcode_config).
class McodeConfigModule final : public McodeModule {
 public:
  Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const override {
    return mcode_config::validate_provider(key, settings);
  }
  Result<ProviderMap> get_providers() const override { return mcode_config::get_providers(); }
  Result<bool> provider_key_exists(std::string_view key) const override {
    return mcode_config::provider_key_exists(key);
  }
  Result<void> add_provider(std::string_view key, const boost::json::value& settings) const override {
    return mcode_config::add_provider(key, settings);
  }
  Result<void> set_provider(std::string_view key, const boost::json::value& settings) const override {
    return mcode_config::set_provider(key, settings);
  }
  Result<void> remove_provider(std::string_view key) const override { return mcode_config::remove_provider(key); }
};

// Kimi Code: its module is built (engine/tools/kimi_config).
class KimiConfigModule final : public KimiModule {
 public:
  Result<ProviderMap> get_providers() const override { return kimi_config::get_providers(); }
  Result<std::optional<std::string>> current_provider() const override {
    VZ_TRY(std::string current, kimi_config::current_provider());
    if (current.empty()) return std::nullopt;
    return current;
  }
  Result<bool> provider_key_exists(std::string_view key) const override {
    return kimi_config::provider_key_exists(key);
  }
  Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const override {
    return kimi_config::validate_provider(key, settings);
  }
  void normalize_provider_identity(Provider& provider, std::optional<std::string_view> nickname) const override {
    kimi_config::normalize_provider_identity(provider, nickname);
  }
  Result<bool> save_and_commit(std::string_view key, const std::optional<boost::json::value>& settings, bool is_new,
                               const AppState& state, const Provider* provider) const override {
    if (!state.db) return std::unexpected(AppError::database("database is not open"));
    return kimi_config::save_and_commit(key, settings, is_new, *state.db, provider);
  }
  Result<void> switch_and_commit(std::string_view id, const boost::json::value& settings, const Provider& provider,
                                 const AppState& state) const override {
    if (!state.db) return std::unexpected(AppError::database("database is not open"));
    return kimi_config::switch_and_commit(id, settings, provider, *state.db);
  }
  Result<void> set_provider(std::string_view id, const boost::json::value& settings) const override {
    return kimi_config::set_provider(id, settings);
  }
};

// GitHub Copilot CLI: its module is built (engine/tools/copilot_config).
class CopilotConfigModule final : public CopilotModule {
 public:
  Result<ProviderMap> get_providers() const override { return copilot_config::get_providers(); }
  Result<bool> provider_key_exists(std::string_view key) const override {
    return copilot_config::provider_key_exists(key);
  }
  Result<std::optional<std::string>> current_provider() const override { return copilot_config::current_provider(); }
  Result<boost::json::value> read_live_settings() const override { return copilot_config::read_live_settings(); }
  bool has_managed_content(const boost::json::value& settings) const override {
    return copilot_config::has_managed_content(settings);
  }
  Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const override {
    return copilot_config::validate_provider(key, settings);
  }
  std::optional<boost::json::value> convert_legacy_settings(const boost::json::value& settings) const override {
    return copilot_config::convert_legacy_settings(settings);
  }
  Result<void> add_and_commit(std::string_view id, const boost::json::value& settings, const AppState& state,
                              const Provider& provider) const override {
    if (!state.db) return std::unexpected(AppError::database("database is not open"));
    return copilot_config::add_and_commit(id, settings, *state.db, provider);
  }
  Result<bool> save_and_commit(std::string_view key, const std::optional<boost::json::value>& settings, bool is_new,
                               const AppState& state, const Provider* provider) const override {
    if (!state.db) return std::unexpected(AppError::database("database is not open"));
    if (settings) {
      if (!provider) return std::unexpected(AppError::message("a Copilot provider save needs its row"));
      VZ_TRY_VOID(copilot_config::save_and_commit(key, *settings, is_new, *state.db, *provider));
    } else {
      VZ_TRY_VOID(copilot_config::save_and_commit(key, *state.db));
    }
    return true;
  }
};

// WorkBuddy: its module is built (engine/tools/workbuddy_config).
class WorkBuddyConfigModule final : public WorkBuddyModule {
 public:
  Result<ProviderMap> get_providers() const override { return workbuddy_config::get_providers(); }
  Result<void> validate_provider(const boost::json::value& settings) const override {
    return workbuddy_config::validate_provider(settings);
  }
  Result<void> set_provider(std::string_view id, const boost::json::value& settings) const override {
    return workbuddy_config::set_provider(id, settings);
  }
  Result<void> remove_provider(std::string_view id) const override { return workbuddy_config::remove_provider(id); }
};

class AbsentNativeCatalog final : public NativeCatalogModule {
 public:
  explicit AbsentNativeCatalog(AppType app) : app_(app) {}
  Result<void> validate_provider(std::string_view, const boost::json::value&) const override {
    return missing(app_);
  }
  Result<ProviderMap> get_providers() const override { return missing(app_); }
  Result<bool> provider_exists(std::string_view) const override { return missing(app_); }
  Result<bool> add(const AppState&, const Provider&, bool) const override { return missing(app_); }
  Result<bool> update(const AppState&, std::string_view, const Provider&) const override { return missing(app_); }
  Result<void> remove(const AppState&, std::string_view) const override { return missing(app_); }
  Result<SwitchResult> enable(const AppState&, std::string_view) const override { return missing(app_); }
  Result<std::vector<Provider>> list(const AppState&) const override { return missing(app_); }

 private:
  AppType app_;
};

// The catalog modules registered from above this layer, one slot per tool kind.
struct NativeCatalogRegistry {
  std::mutex mutex;
  std::shared_ptr<const NativeCatalogModule> slots[kAllAppTypes.size()];
};
NativeCatalogRegistry& native_catalogs() {
  static NativeCatalogRegistry registry;
  return registry;
}
std::shared_ptr<const NativeCatalogModule> registered_catalog(AppType app) {
  auto& r = native_catalogs();
  std::scoped_lock lock(r.mutex);
  return r.slots[static_cast<std::size_t>(app)];
}

// Forwards to the module registered for its tool at the time of each call; the absent stand-in
// answers while none is.
class RegisteredNativeCatalog final : public NativeCatalogModule {
 public:
  explicit RegisteredNativeCatalog(AppType app) : app_(app), absent_(app) {}
  Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const override {
    return target()->validate_provider(key, settings);
  }
  Result<ProviderMap> get_providers() const override { return target()->get_providers(); }
  Result<bool> provider_exists(std::string_view key) const override { return target()->provider_exists(key); }
  Result<bool> add(const AppState& state, const Provider& provider, bool switch_to) const override {
    return target()->add(state, provider, switch_to);
  }
  Result<bool> update(const AppState& state, std::string_view old_id, const Provider& provider) const override {
    return target()->update(state, old_id, provider);
  }
  Result<void> remove(const AppState& state, std::string_view id) const override { return target()->remove(state, id); }
  Result<SwitchResult> enable(const AppState& state, std::string_view id) const override {
    return target()->enable(state, id);
  }
  Result<std::vector<Provider>> list(const AppState& state) const override { return target()->list(state); }

 private:
  // Keeps the registered module alive for the whole call.
  struct Target {
    std::shared_ptr<const NativeCatalogModule> held;
    const NativeCatalogModule* raw;
    const NativeCatalogModule* operator->() const { return raw; }
  };
  Target target() const {
    auto held = registered_catalog(app_);
    const NativeCatalogModule* raw = held ? held.get() : &absent_;
    return Target{std::move(held), raw};
  }
  AppType app_;
  AbsentNativeCatalog absent_;
};

// DeepSeek Harness: its module is built (engine/tools/dsh_config).
class DshConfigModule final : public DshModule {
 public:
  Result<ProviderMap> get_providers() const override { return dsh_config::get_providers(); }
  Result<bool> provider_key_exists(std::string_view key) const override { return dsh_config::provider_key_exists(key); }
  Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const override {
    return dsh_config::validate_provider(key, settings);
  }
  Result<bool> save_and_commit(std::string_view key, const std::optional<boost::json::value>& settings, bool is_new,
                               const DatabaseStep& step) const override {
    VZ_TRY_VOID(dsh_config::save_and_commit(key, settings, is_new, step));
    return true;
  }
  Result<void> set_provider(std::string_view key, const boost::json::value& settings) const override {
    return dsh_config::set_provider(key, settings);
  }
  Result<bool> has_uninitialized_profiles() const override { return dsh_config::has_uninitialized_profiles(); }
  Result<void> initialize_profiles_and_commit(const ProviderMap& providers,
                                              const boost::json::object& mcp_servers) const override {
    return dsh_config::initialize_profiles_and_commit(providers, mcp_servers);
  }
};

// The ChatGPT sign-in manager before accounts can be stored: no account, no store file.
class EmptyCodexOAuth final : public CodexOAuthManager {
 public:
  std::shared_mutex& account_use_lock() override { return lock_; }
  bool has_account(std::string_view) const override { return false; }
  std::expected<void, std::string> ensure_account_absent_from_store(std::string_view) override { return {}; }
  std::expected<ManagedTokenBundle, std::string> get_valid_token_bundle_for_account(std::string_view id) override {
    return std::unexpected(bound_account_unavailable(id));
  }
  AsyncMutex get_refresh_lock(std::string_view id) override {
    std::scoped_lock guard(refresh_locks_mutex_);
    auto it = std::find_if(refresh_locks_.begin(), refresh_locks_.end(), [&](const auto& e) { return e.first == id; });
    if (it != refresh_locks_.end()) return it->second;
    refresh_locks_.emplace_back(std::string(id), AsyncMutex());
    return refresh_locks_.back().second;
  }
  std::expected<std::optional<CodexManagedLiveRefresh>, std::string> read_managed_live_auth_refresh_for_account(
      std::string_view) override {
    return std::optional<CodexManagedLiveRefresh>();
  }
  std::expected<RefreshAdoption, std::string> adopt_account_refresh_token_under_lock(
      std::string_view, const CodexManagedLiveRefresh&) override {
    return RefreshAdoption::AccountMissing;
  }

 private:
  std::shared_mutex lock_;
  std::mutex refresh_locks_mutex_;
  std::vector<std::pair<std::string, AsyncMutex>> refresh_locks_;
};

// The Kimi account store and Kimi Code's credential files, in Kimi Code's data directory as it is
// at the time of each call.
class KimiOAuthAccounts final : public KimiAccounts {
 public:
  Result<void> ensure_profile_signed_in(const boost::json::value& settings) const override {
    return services::kimi_oauth::ensure_profile_signed_in(kimi_config::data_dir(), settings);
  }
  std::vector<std::pair<std::string, std::string>> account_nicknames() const override {
    auto names = services::kimi_oauth::account_nicknames();
    return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
  }
  std::optional<std::string> forget_removed_profile(std::string_view id,
                                                    const boost::json::value& settings) const override {
    auto forgotten = services::kimi_oauth::forget_removed_profile(kimi_config::data_dir(), id, settings);
    if (!forgotten) return std::move(forgotten).error();
    return std::nullopt;
  }
};

// The MCP sync registered by the service layer; before it is, nothing to do while no server is
// enabled for the tool, and otherwise the servers are named, so the caller's log says what was not
// synced.
struct McpRegistry {
  std::mutex mutex;
  std::shared_ptr<const McpService> service;
};
McpRegistry& mcp_registry() {
  static McpRegistry registry;
  return registry;
}

class RegisteredMcpSync final : public McpService {
 public:
  Result<void> sync_enabled_for_app(const AppState& state, AppType app) const override {
    std::shared_ptr<const McpService> held;
    {
      auto& r = mcp_registry();
      std::scoped_lock lock(r.mutex);
      held = r.service;
    }
    if (held) return held->sync_enabled_for_app(state, app);
    if (!state.db) return {};
    VZ_TRY(auto ids, state.db->mcp_server_ids_enabled_for(app));
    if (ids.empty()) return {};
    const std::string names = fmt::format("{}", fmt::join(ids, ", "));
    return std::unexpected(AppError::localized(
        "mcp.sync.module_missing", fmt::format("暂不支持把 MCP 服务器同步到 {}: {}", as_str(app), names),
        fmt::format("MCP servers cannot be synced to {} yet: {}", as_str(app), names)));
  }
};

}  // namespace

void register_native_catalog(AppType app, std::shared_ptr<const NativeCatalogModule> module) {
  auto& r = native_catalogs();
  std::scoped_lock lock(r.mutex);
  r.slots[static_cast<std::size_t>(app)] = std::move(module);
}

void register_mcp_service(std::shared_ptr<const McpService> service) {
  auto& r = mcp_registry();
  std::scoped_lock lock(r.mutex);
  r.service = std::move(service);
}

void register_codex_module(std::shared_ptr<const CodexModule> module) {
  auto& r = codex_registry();
  std::scoped_lock lock(r.mutex);
  r.module = std::move(module);
}

Modules Modules::standard() {
  // The provider record reaches the tool modules' settings readers through this registration.
  install_usage_credential_readers();
  Modules m;
  m.codex = std::make_shared<RegisteredCodex>();
  m.claude_desktop = std::make_shared<ClaudeDesktopConfigModule>();
  m.opencode = std::make_shared<OpenCodeConfigModule>();
  m.omo = std::make_shared<OmoConfigService>();
  m.openclaw = std::make_shared<OpenClawConfigModule>();
  m.hermes = std::make_shared<HermesConfigModule>();
  m.mcode = std::make_shared<McodeConfigModule>();
  m.kimi = std::make_shared<KimiConfigModule>();
  m.dsh = std::make_shared<DshConfigModule>();
  m.copilot = std::make_shared<CopilotConfigModule>();
  m.workbuddy = std::make_shared<WorkBuddyConfigModule>();
  m.pi = std::make_shared<RegisteredNativeCatalog>(AppType::Pi);
  m.omp = std::make_shared<RegisteredNativeCatalog>(AppType::Omp);
  m.kimi_oauth = std::make_shared<KimiOAuthAccounts>();
  m.mcp = std::make_shared<RegisteredMcpSync>();
  m.codex_oauth = std::make_shared<EmptyCodexOAuth>();
  return m;
}

const Modules& of(const AppState& state) {
  if (state.modules) return *state.modules;
  static const Modules standard_table = Modules::standard();
  return standard_table;
}

}  // namespace vevodaz::tools
