#include "engine/services/provider/codex/module.h"

#include <memory>
#include <mutex>

#include "engine/proxy/providers/codex.h"
#include "engine/services/provider/codex/direct.h"
#include "engine/tools/codex_config/catalog_read.h"
#include "engine/tools/codex_config/files.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/codex_config/predicates.h"

namespace vevodaz::services::provider::codex_module {

Result<boost::json::value> CodexConfigModule::read_codex_live_settings() const {
  return codex_config::read_codex_live_settings();
}

Result<std::optional<boost::json::value>> CodexConfigModule::read_codex_model_catalog_simplified_from_live() const {
  return codex_config::read_codex_model_catalog_simplified_from_live();
}

Result<void> CodexConfigModule::validate_config_toml(std::string_view text) const {
  return codex_config::validate_config_toml(text);
}

Result<void> CodexConfigModule::strip_codex_unified_session_bucket_from_settings(boost::json::value& settings) const {
  return codex_config::strip_codex_unified_session_bucket_from_settings(settings);
}

std::optional<std::string> CodexConfigModule::extract_codex_api_key(const boost::json::value& auth,
                                                                    std::optional<std::string_view> config) const {
  return codex_config::extract_codex_api_key(&auth, config);
}

bool CodexConfigModule::codex_auth_has_login_material(const boost::json::value& auth) const {
  return codex_config::codex_auth_has_login_material(auth);
}

bool CodexConfigModule::is_codex_official_provider(const Provider& provider) const {
  return ::vevodaz::proxy::providers::codex::is_codex_official_provider(provider);
}

Result<void> CodexConfigModule::plan_direct(database::Database& db, const Provider* previous,
                                            const Provider& provider) const {
  auto planned = codex_direct::plan(db, codex_direct::Outgoing::of(previous),
                                    codex_direct::WriteTarget::direct(&provider), codex_direct::Prepared{});
  if (!planned) return std::unexpected(std::move(planned).error());
  return {};
}

Result<void> CodexConfigModule::write_direct(database::Database& db, CodexOAuthManager& oauth, std::string_view op,
                                             const Provider* previous, const Provider& provider,
                                             const mode::PendingTarget& target) const {
  auto report = codex_direct::write_direct(db, oauth, op, codex_direct::Outgoing::of(previous), &provider, target);
  if (!report) return std::unexpected(std::move(report).error());
  return {};
}

Result<boost::json::value> CodexConfigModule::codex_managed_oauth_auth_value(const ManagedTokenBundle& bundle) const {
  std::optional<std::string_view> id_token;
  if (bundle.id_token) id_token = *bundle.id_token;
  return codex_config::codex_managed_oauth_auth_value(bundle.chatgpt_account_id, bundle.access_token, id_token,
                                                      bundle.refresh_token, bundle.last_refresh);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { tools::register_codex_module(std::make_shared<const CodexConfigModule>()); });
}

}  // namespace vevodaz::services::provider::codex_module
