// The tool modules: one interface per tool whose own files the provider service edits through a
// module of that tool (Codex, Claude Desktop, OpenCode with its OMO plugin, OpenClaw, Hermes,
// MiniMax Code, Kimi Code, DeepSeek Harness, GitHub Copilot CLI, WorkBuddy, Pi, Oh My Pi), plus
// the services those steps lean on (the ChatGPT sign-in manager, the Kimi account store, the MCP
// sync). The engine state holds one table of them; tests swap single entries for fakes.
//
//   const tools::Modules& m = tools::of(state);               // the state's table, or the standard one
//   VZ_TRY(bool exists, m.mcode->provider_key_exists(id));
//   VZ_TRY_VOID(m.kimi->switch_and_commit(id, settings, row, state));
//   if (m.codex->is_codex_official_provider(p)) { ... }
//
//   auto table = std::make_shared<tools::Modules>(tools::Modules::standard());
//   table->copilot = std::make_shared<FakeCopilot>();         // a test's own module
//   state.modules = table;
//
// A tool whose module has not been built yet is served by an absent stand-in: every fallible call
// answers the localized error "tool.module_missing" ("暂不支持 {} 的配置文件" / "{}'s configuration
// files are not supported yet", with the tool's text name), reading and writing nothing; every
// predicate answers false and every conversion answers "nothing to do". A module that lands
// replaces its stand-in in `Modules::standard` and keeps these signatures.
//
// Paths and directories that cannot fail are free functions in the tool's own header
// (codex_config.h, copilot_config.h, ...), not members here.
//
// Every member is safe to call from any thread; the modules take their own locks (the tools' file
// locks, the process-wide configuration-file lock). Callers hold the tool's switch lock where the
// provider service says so.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/async_mutex.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/core/provider_meta_records.h"
#include "engine/services/kimi_oauth/kimi_oauth.h"

namespace vevodaz::database {
class Database;
}
namespace vevodaz::mode {
struct PendingTarget;
}

namespace vevodaz {

// The outcome of a successful provider switch. `warnings` holds side problems that did not fail
// it, each a code, for most followed by ":" and the provider id ("hermes_model_defaults_failed:p1").
// `route` is the status a route switch returned in proxy mode, carried unchanged (opaque here).
struct SwitchResult {
  std::vector<std::string> warnings;
  std::optional<boost::json::value> route;
  friend bool operator==(const SwitchResult&, const SwitchResult&) = default;
};

// A managed ChatGPT account's current tokens.
struct ManagedTokenBundle {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::string chatgpt_account_id;
  std::string last_refresh;  // RFC 3339 UTC, nine fractional digits, "Z"
};

// The refresh material that Codex's live "auth.json" holds for a managed account.
struct CodexManagedLiveRefresh {
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> last_refresh;
};

// What adopting the live refresh material did.
enum class RefreshAdoption : std::uint8_t {
  Unchanged,
  TimestampAligned,
  Adopted,
  StoredNewer,
  Undecidable,
  AccountMissing,
};

// What Codex's live "auth.json" must still hold when a switch away from a managed account
// overwrites it. `NoLiveAuth`: the file is not this account's; `AccountAbsent`: the account is
// neither in memory nor in the store; in both cases there is nothing to protect.
// `ExpectRefreshToken`: the file is this account's and holds `refresh_token`, which the manager
// now knows: right before overwriting it the writer checks that it still does, and cancels the
// switch otherwise.
struct CodexLiveAuthSwitchGuard {
  enum class Kind : std::uint8_t { NoLiveAuth, AccountAbsent, ExpectRefreshToken };
  Kind kind = Kind::NoLiveAuth;
  std::string refresh_token;  // ExpectRefreshToken only
  friend bool operator==(const CodexLiveAuthSwitchGuard&, const CodexLiveAuthSwitchGuard&) = default;
};

// The ChatGPT sign-in manager's account store as the provider service's Codex steps use it.
// Sign-in errors are their display texts. Calls may block on the store file and the network:
// never call them on an io thread (the provider service runs them on a plain thread of their own).
class CodexOAuthManager {
 public:
  virtual ~CodexOAuthManager() = default;

  // The account-use lock: token use and the provider service's managed-login steps hold it shared;
  // it comes before every other lock of the manager.
  virtual std::shared_mutex& account_use_lock() = 0;
  // Whether the account is among the accounts in memory (the manager takes its map lock itself).
  virtual bool has_account(std::string_view account_id) const = 0;
  // Success when the store file does not hold the account either and agrees with memory.
  [[nodiscard]] virtual std::expected<void, std::string> ensure_account_absent_from_store(
      std::string_view account_id) = 0;
  // The account's current tokens, refreshed when needed.
  [[nodiscard]] virtual std::expected<ManagedTokenBundle, std::string> get_valid_token_bundle_for_account(
      std::string_view account_id) = 0;
  // The account's refresh lock, created on first use; every caller gets the same lock.
  virtual AsyncMutex get_refresh_lock(std::string_view account_id) = 0;
  // The refresh material Codex's live "auth.json" holds for the stored account, or none.
  [[nodiscard]] virtual std::expected<std::optional<CodexManagedLiveRefresh>, std::string>
  read_managed_live_auth_refresh_for_account(std::string_view account_id) = 0;
  // With the account's refresh lock held: stores live material that differs from the stored copy.
  [[nodiscard]] virtual std::expected<RefreshAdoption, std::string> adopt_account_refresh_token_under_lock(
      std::string_view account_id, const CodexManagedLiveRefresh& live) = 0;
};

// "绑定的 ChatGPT 账号不可用，请在供应商卡片中点击“选择账号”并重新绑定: " followed by the account id.
std::string bound_account_unavailable(std::string_view account_id);

}  // namespace vevodaz

namespace vevodaz::tools {

// "tool.module_missing" for the tool: "暂不支持 {} 的配置文件" / "{}'s configuration files are not
// supported yet", {} being the tool's text name ("codex", "mcode", ...).
AppError module_missing(AppType app);

// Provider key -> settings, in the tool's file order.
using ProviderMap = boost::json::object;

// A database step run inside a tool's file transaction; its failure restores the tool's files.
using DatabaseStep = std::function<Result<void>()>;

// Codex: its live files, its provider checks, and the direct writer of config.toml, auth.json and
// the model catalog.
class CodexModule {
 public:
  virtual ~CodexModule() = default;
  // {"auth": ..., "config": ...} of Codex's live files; a missing file is an error.
  [[nodiscard]] virtual Result<boost::json::value> read_codex_live_settings() const = 0;
  // The simplified catalog named by Codex's live configuration, none when there is none.
  [[nodiscard]] virtual Result<std::optional<boost::json::value>> read_codex_model_catalog_simplified_from_live()
      const = 0;
  // A blank text passes; any other text must parse as TOML.
  [[nodiscard]] virtual Result<void> validate_config_toml(std::string_view text) const = 0;
  // Removes the unified session-history bucket from the settings' "config" text.
  [[nodiscard]] virtual Result<void> strip_codex_unified_session_bucket_from_settings(
      boost::json::value& settings) const = 0;
  // The API key the auth object (or the config text's bearer token) carries; none when none.
  virtual std::optional<std::string> extract_codex_api_key(const boost::json::value& auth,
                                                           std::optional<std::string_view> config) const = 0;
  // The auth object holds sign-in material (any member but "auth_mode" holding a value).
  virtual bool codex_auth_has_login_material(const boost::json::value& auth) const = 0;
  // Codex's official provider, the one that signs in with the official ChatGPT login.
  virtual bool is_codex_official_provider(const Provider& provider) const = 0;
  // Plans the direct write of `provider` (from `previous`, null for none) without writing:
  // the check the provider service makes before it stores a first or updated Codex provider.
  [[nodiscard]] virtual Result<void> plan_direct(database::Database& db, const Provider* previous,
                                                 const Provider& provider) const = 0;
  // Writes Codex's files for `provider` (switching away from `previous`, null for none) as one
  // journalled write labelled `op` ("switch", "apply") that commits `target`.
  [[nodiscard]] virtual Result<void> write_direct(database::Database& db, CodexOAuthManager& oauth,
                                                  std::string_view op, const Provider* previous,
                                                  const Provider& provider,
                                                  const mode::PendingTarget& target) const = 0;
  // Codex's "auth.json" value for a managed ChatGPT account's tokens.
  [[nodiscard]] virtual Result<boost::json::value> codex_managed_oauth_auth_value(
      const ManagedTokenBundle& bundle) const = 0;
};

// Claude Desktop: direct-mode profile writes and the two provider checks.
class ClaudeDesktopModule {
 public:
  virtual ~ClaudeDesktopModule() = default;
  // The provider only works through the local route (never for "claude-desktop-official").
  virtual bool needs_routing(const Provider& provider) const = 0;
  [[nodiscard]] virtual Result<void> validate_direct_provider(const Provider& provider) const = 0;
  [[nodiscard]] virtual Result<void> validate_proxy_provider(const Provider& provider) const = 0;
  // Writes the direct-mode profile for `provider` as one journalled write labelled `op` that
  // commits `target`.
  [[nodiscard]] virtual Result<void> write_direct(database::Database& db, std::string_view op,
                                                  const Provider& provider,
                                                  const mode::PendingTarget& target) const = 0;
  // `write_direct` with "apply" and an empty target.
  [[nodiscard]] virtual Result<void> apply_provider(database::Database& db, const Provider& provider) const = 0;
};

// The OpenCode plugin's two variants; each has its own files and its own current provider.
enum class OmoVariant : std::uint8_t { Omo, OmoSlim };
// "omo" / "omo-slim": the provider category that marks the variant.
std::string_view omo_category(OmoVariant variant);
// "OMO" / "OMO Slim".
std::string_view omo_label(OmoVariant variant);
// The variant a category names, none for any other category.
std::optional<OmoVariant> omo_variant_of(const std::optional<std::string>& category);

// OpenCode's configuration file.
class OpenCodeModule {
 public:
  virtual ~OpenCodeModule() = default;
  [[nodiscard]] virtual Result<std::filesystem::path> get_opencode_config_path() const = 0;
  [[nodiscard]] virtual Result<boost::json::value> read_opencode_config_from_path(
      const std::filesystem::path& path) const = 0;
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  // The provider's fragment of its settings and whether it is in the native form.
  struct Fragment {
    boost::json::value value;
    bool native = false;
  };
  [[nodiscard]] virtual Result<Fragment> provider_fragment(std::string_view id, const boost::json::value& settings,
                                                           std::optional<OpenCodeConfigFormat> format) const = 0;
  [[nodiscard]] virtual Result<void> validate_native_provider(std::string_view id,
                                                              const boost::json::value& fragment) const = 0;
  // Writes `provider.<id>` (legacy) or `providers.<id>` (native).
  [[nodiscard]] virtual Result<void> set_provider_with_format(std::string_view id, const boost::json::value& fragment,
                                                              bool native) const = 0;
  [[nodiscard]] virtual Result<void> remove_provider(std::string_view id) const = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> get_default_model() const = 0;
  [[nodiscard]] virtual Result<void> set_default_model(std::string_view model) const = 0;
};

// The OpenCode plugin (OMO) configuration.
class OmoService {
 public:
  virtual ~OmoService() = default;
  // Writes the variant's configuration from its current provider in the database.
  [[nodiscard]] virtual Result<void> write_config_to_file(const AppState& state, OmoVariant variant) const = 0;
  [[nodiscard]] virtual Result<void> write_provider_config_to_file(const Provider& provider,
                                                                   OmoVariant variant) const = 0;
  [[nodiscard]] virtual Result<void> delete_config_file(OmoVariant variant) const = 0;
};

// OpenClaw's "openclaw.json".
class OpenClawModule {
 public:
  virtual ~OpenClawModule() = default;
  [[nodiscard]] virtual Result<boost::json::value> read_openclaw_config() const = 0;
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  // None when the settings read as a typed OpenClaw provider entry (baseUrl, apiKey, api, models,
  // headers); otherwise the reading's error text.
  virtual std::optional<std::string> typed_provider_error(const boost::json::value& settings) const = 0;
  // Writes the typed entry read from `settings` (call only when `typed_provider_error` is none).
  [[nodiscard]] virtual Result<void> set_typed_provider(std::string_view id,
                                                        const boost::json::value& settings) const = 0;
  // Writes `settings` as the raw entry.
  [[nodiscard]] virtual Result<void> set_provider(std::string_view id, const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<void> remove_provider(std::string_view id) const = 0;
  // `agents.defaults` in its JSON form, none when absent.
  [[nodiscard]] virtual Result<std::optional<boost::json::value>> get_agents_defaults() const = 0;
  [[nodiscard]] virtual Result<void> set_agents_defaults(const boost::json::value& defaults) const = 0;
};

// Hermes' "config.yaml".
class HermesModule {
 public:
  virtual ~HermesModule() = default;
  // "config.yaml" read (read_hermes_config) and converted to JSON (yaml_to_json).
  [[nodiscard]] virtual Result<boost::json::value> read_hermes_config_as_json() const = 0;
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  [[nodiscard]] virtual Result<void> set_provider(std::string_view name, const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<void> remove_provider(std::string_view name) const = 0;
  // Points the `model` section at the provider and its first model.
  [[nodiscard]] virtual Result<void> apply_switch_defaults(std::string_view name,
                                                           const boost::json::value& settings) const = 0;
  // The `model` section as JSON (keys "default", "provider", ... as written), none when absent.
  [[nodiscard]] virtual Result<std::optional<boost::json::object>> get_model_config() const = 0;
  [[nodiscard]] virtual Result<void> set_model_config(const boost::json::object& model) const = 0;
};

// MiniMax Code's custom providers.
class McodeModule {
 public:
  virtual ~McodeModule() = default;
  [[nodiscard]] virtual Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  [[nodiscard]] virtual Result<bool> provider_key_exists(std::string_view key) const = 0;
  [[nodiscard]] virtual Result<void> add_provider(std::string_view key, const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<void> set_provider(std::string_view key, const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<void> remove_provider(std::string_view key) const = 0;
};

// Kimi Code's "config.toml".
class KimiModule {
 public:
  virtual ~KimiModule() = default;
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  // The key of the provider that owns `default_model`, none when unset.
  [[nodiscard]] virtual Result<std::optional<std::string>> current_provider() const = 0;
  [[nodiscard]] virtual Result<bool> provider_key_exists(std::string_view key) const = 0;
  [[nodiscard]] virtual Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const = 0;
  // Gives a Kimi sign-in provider its display name; leaves other providers alone.
  virtual void normalize_provider_identity(Provider& provider, std::optional<std::string_view> nickname) const = 0;
  // Writes (settings) or removes (none) the key and saves `provider` (or deletes the row) in one
  // transaction; the file is restored when the database step fails.
  [[nodiscard]] virtual Result<bool> save_and_commit(std::string_view key,
                                                     const std::optional<boost::json::value>& settings, bool is_new,
                                                     const AppState& state, const Provider* provider) const = 0;
  // Makes the provider current in "config.toml" and saves `provider` in one transaction.
  [[nodiscard]] virtual Result<void> switch_and_commit(std::string_view id, const boost::json::value& settings,
                                                       const Provider& provider, const AppState& state) const = 0;
  [[nodiscard]] virtual Result<void> set_provider(std::string_view id, const boost::json::value& settings) const = 0;
};

// DeepSeek Harness profiles and credentials.
class DshModule {
 public:
  virtual ~DshModule() = default;
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  [[nodiscard]] virtual Result<bool> provider_key_exists(std::string_view key) const = 0;
  [[nodiscard]] virtual Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const = 0;
  // Writes (settings) or removes (none) the provider in every profile, then runs `step`; every
  // file is restored when the step fails. True on success.
  [[nodiscard]] virtual Result<bool> save_and_commit(std::string_view key,
                                                     const std::optional<boost::json::value>& settings, bool is_new,
                                                     const DatabaseStep& step) const = 0;
  [[nodiscard]] virtual Result<void> set_provider(std::string_view key, const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<bool> has_uninitialized_profiles() const = 0;
  // Brings uninitialized profiles in line with the providers (id -> settings) and MCP servers
  // (id -> server entry), in database order, as one transaction.
  [[nodiscard]] virtual Result<void> initialize_profiles_and_commit(const ProviderMap& providers,
                                                                    const boost::json::object& mcp_servers) const = 0;
};

// GitHub Copilot CLI's "settings.json" and "providers.json".
class CopilotModule {
 public:
  virtual ~CopilotModule() = default;
  // Card name -> {"provider": card, "models": [...]}.
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  [[nodiscard]] virtual Result<bool> provider_key_exists(std::string_view key) const = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> current_provider() const = 0;
  [[nodiscard]] virtual Result<boost::json::value> read_live_settings() const = 0;
  virtual bool has_managed_content(const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const = 0;
  // The settings converted from the older environment-variable form; none when nothing to convert.
  virtual std::optional<boost::json::value> convert_legacy_settings(const boost::json::value& settings) const = 0;
  // Writes the card and its models and saves `provider` in one transaction.
  [[nodiscard]] virtual Result<void> add_and_commit(std::string_view id, const boost::json::value& settings,
                                                    const AppState& state, const Provider& provider) const = 0;
  // Rewrites (settings) or removes (none) the card, then saves `provider` or deletes the row.
  [[nodiscard]] virtual Result<bool> save_and_commit(std::string_view key,
                                                     const std::optional<boost::json::value>& settings, bool is_new,
                                                     const AppState& state, const Provider* provider) const = 0;
};

// WorkBuddy's "models.json".
class WorkBuddyModule {
 public:
  virtual ~WorkBuddyModule() = default;
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  [[nodiscard]] virtual Result<void> validate_provider(const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<void> set_provider(std::string_view id, const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<void> remove_provider(std::string_view id) const = 0;
};

// A catalog tool whose provider service mirrors its native models file (Pi, Oh My Pi): the file
// is the source of truth and the module runs each provider operation end to end.
class NativeCatalogModule {
 public:
  virtual ~NativeCatalogModule() = default;
  [[nodiscard]] virtual Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const = 0;
  [[nodiscard]] virtual Result<ProviderMap> get_providers() const = 0;
  [[nodiscard]] virtual Result<bool> provider_exists(std::string_view key) const = 0;
  [[nodiscard]] virtual Result<bool> add(const AppState& state, const Provider& provider, bool switch_to) const = 0;
  [[nodiscard]] virtual Result<bool> update(const AppState& state, std::string_view old_id,
                                            const Provider& provider) const = 0;
  [[nodiscard]] virtual Result<void> remove(const AppState& state, std::string_view id) const = 0;
  [[nodiscard]] virtual Result<SwitchResult> enable(const AppState& state, std::string_view id) const = 0;
  // The tool's providers in display order.
  [[nodiscard]] virtual Result<std::vector<Provider>> list(const AppState& state) const = 0;
};

// Catalog modules that are built above this layer (the provider service's Pi catalog, which runs
// the service's own checks) register here. The standard table's entry for such a tool forwards
// each call to the module registered at the time of the call, and answers "tool.module_missing"
// while none is. A later call replaces the module; nullptr removes it. Safe from any thread.
void register_native_catalog(AppType app, std::shared_ptr<const NativeCatalogModule> module);

// Codex's module is built above this layer (its direct writer is the provider service's) and
// registers here. The standard table's Codex entry forwards each call to the module registered at
// the time of the call, and is the absent stand-in while none is. A later call replaces the
// module; nullptr removes it. Safe from any thread.
void register_codex_module(std::shared_ptr<const CodexModule> module);

class McpService;
// Makes `service` the MCP sync of the standard table (services::mcp::install does this).
void register_mcp_service(std::shared_ptr<const McpService> service);

// The Kimi Code account store.
class KimiAccounts {
 public:
  virtual ~KimiAccounts() = default;
  // For a Kimi sign-in provider: fails with "kimi.account.not_signed_in" unless its login exists.
  [[nodiscard]] virtual Result<void> ensure_profile_signed_in(const boost::json::value& settings) const = 0;
  // Account key -> nickname.
  virtual std::vector<std::pair<std::string, std::string>> account_nicknames() const = 0;
  // For a deleted Kimi sign-in provider: drops its account; none, or the failure's text.
  virtual std::optional<std::string> forget_removed_profile(std::string_view id,
                                                            const boost::json::value& settings) const = 0;
};

// The MCP server sync.
class McpService {
 public:
  virtual ~McpService() = default;
  // Projects every MCP server enabled for `app` into the tool's MCP configuration.
  [[nodiscard]] virtual Result<void> sync_enabled_for_app(const AppState& state, AppType app) const = 0;
};

// A Kimi OAuth provider: "/provider/type" is exactly "kimi" and "/provider/oauth/key" is a text
// that is not blank.
using services::kimi_oauth::is_kimi_oauth_provider;

// The engine state's tool modules. Every member is set (a module or its absent stand-in).
struct Modules {
  std::shared_ptr<const CodexModule> codex;
  std::shared_ptr<const ClaudeDesktopModule> claude_desktop;
  std::shared_ptr<const OpenCodeModule> opencode;
  std::shared_ptr<const OmoService> omo;
  std::shared_ptr<const OpenClawModule> openclaw;
  std::shared_ptr<const HermesModule> hermes;
  std::shared_ptr<const McodeModule> mcode;
  std::shared_ptr<const KimiModule> kimi;
  std::shared_ptr<const DshModule> dsh;
  std::shared_ptr<const CopilotModule> copilot;
  std::shared_ptr<const WorkBuddyModule> workbuddy;
  std::shared_ptr<const NativeCatalogModule> pi;
  std::shared_ptr<const NativeCatalogModule> omp;
  std::shared_ptr<const KimiAccounts> kimi_oauth;
  std::shared_ptr<const McpService> mcp;
  std::shared_ptr<CodexOAuthManager> codex_oauth;

  // The standard table. Built in this layer: Claude Desktop, OpenCode with its OMO plugin,
  // OpenClaw, Hermes, MiniMax Code, Kimi Code, DeepSeek Harness, GitHub Copilot CLI and WorkBuddy.
  // Codex, Pi and Oh My Pi forward to the modules the provider service registers
  // (register_codex_module, register_native_catalog), and answer as absent stand-ins while none
  // is. The Kimi accounts are the engine's store and Kimi Code's credential files
  // (services::kimi_oauth). The MCP sync forwards to the service registered with
  // register_mcp_service; while none is, it succeeds when no server is enabled for the tool and
  // otherwise fails naming them. The ChatGPT sign-in manager is a stand-in with no accounts and no
  // store.
  static Modules standard();
};

// The state's table (`AppState::modules`), or the process-wide standard table when the state has
// none. The reference lives as long as the state's table or the process.
const Modules& of(const AppState& state);

}  // namespace vevodaz::tools
