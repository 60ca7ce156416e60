// services::provider::codex_module: Codex's tool module. It joins Codex's own files and checks
// (engine/tools/codex_config) with the provider service's Codex writer (codex_direct), which sits
// above the tool layer, and registers itself as the standard tool table's Codex entry.
//
//   codex_module::install();                                    // once, when the tool layer opens
//   const tools::Modules& m = tools::of(state);
//   VZ_TRY(auto live, m.codex->read_codex_live_settings());     // {"auth": ..., "config": ...}
//   VZ_TRY_VOID(m.codex->write_direct(db, *m.codex_oauth, "switch", previous, provider, target));
//
// Until `install` runs, the table's Codex entry is the absent stand-in ("tool.module_missing").
// Every member blocks on Codex's files (and, for a write, on the "codex" writer lock and the
// journal): never call them on an io thread. Callers hold Codex's switch lock where the provider
// service says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/tools/modules.h"

namespace vevodaz::services::provider::codex_module {

class CodexConfigModule final : public tools::CodexModule {
 public:
  // Codex's live files as settings {"auth", "config"}; the catalog is read back apart.
  [[nodiscard]] Result<boost::json::value> read_codex_live_settings() const override;
  [[nodiscard]] Result<std::optional<boost::json::value>> read_codex_model_catalog_simplified_from_live()
      const override;
  [[nodiscard]] Result<void> validate_config_toml(std::string_view text) const override;
  [[nodiscard]] Result<void> strip_codex_unified_session_bucket_from_settings(
      boost::json::value& settings) const override;
  std::optional<std::string> extract_codex_api_key(const boost::json::value& auth,
                                                   std::optional<std::string_view> config) const override;
  bool codex_auth_has_login_material(const boost::json::value& auth) const override;
  bool is_codex_official_provider(const Provider& provider) const override;
  // The direct write's plan for `provider` as the only target, read against the stored rows and
  // nothing else: no sign-in manager, no official rows, no keyring. Writes nothing.
  [[nodiscard]] Result<void> plan_direct(database::Database& db, const Provider* previous,
                                         const Provider& provider) const override;
  // codex_direct's direct write: plan, then one journalled write of config.toml, auth.json, the
  // catalog, the managed-account marker and the login stash.
  [[nodiscard]] Result<void> write_direct(database::Database& db, CodexOAuthManager& oauth, std::string_view op,
                                          const Provider* previous, const Provider& provider,
                                          const mode::PendingTarget& target) const override;
  [[nodiscard]] Result<boost::json::value> codex_managed_oauth_auth_value(
      const ManagedTokenBundle& bundle) const override;
};

// Registers CodexConfigModule as the standard tool table's Codex module
// (tools::register_codex_module). Idempotent; safe from any thread.
void install();

}  // namespace vevodaz::services::provider::codex_module
