#include "engine/proxy/sign_in/managers.h"

#include <utility>

#include "engine/core/log.h"
#include "engine/proxy/sign_in/codex_oauth_auth.h"
#include "engine/proxy/sign_in/copilot_auth_manager.h"
#include "engine/proxy/sign_in/xai_oauth_auth.h"

namespace vevodaz::proxy::providers {

namespace {

namespace asio = boost::asio;

using copilot_auth::CopilotAuthError;
using copilot_model_map::CopilotTransportPreference;

forwarder::CopilotSignInError sign_in_error(const CopilotAuthError& error) {
  using Kind = CopilotAuthError::Kind;
  using Seam = forwarder::CopilotSignInError::Kind;
  Seam kind = Seam::Auth;
  switch (error.kind()) {
    case Kind::CopilotTokenFetchFailed:
    case Kind::NetworkError: kind = Seam::Network; break;
    case Kind::ParseError:
    case Kind::IoError:
    case Kind::InvalidGitHubDomain: kind = Seam::Config; break;
    default: kind = Seam::Auth; break;
  }
  return {kind, error.to_string()};
}

CopilotTransportPreference preference_for(forwarder::CopilotTransport transport) {
  switch (transport) {
    case forwarder::CopilotTransport::Responses: return CopilotTransportPreference::ResponsesOnly;
    case forwarder::CopilotTransport::ChatCompletions: return CopilotTransportPreference::ChatOnly;
    case forwarder::CopilotTransport::Either: break;
  }
  return CopilotTransportPreference::ResponsesThenChat;
}

}  // namespace

AccountSignIns::AccountSignIns(std::shared_ptr<codex_oauth_auth::CodexOAuthManager> codex,
                               std::shared_ptr<xai_oauth_auth::XaiOAuthManager> xai,
                               std::shared_ptr<copilot_auth::CopilotAuthManager> copilot)
    : codex_(std::move(codex)), xai_(std::move(xai)), copilot_(std::move(copilot)) {}

asio::awaitable<std::optional<std::string>> AccountSignIns::codex_resolve_default_account_id(
    std::optional<std::string> account_id) const {
  if (account_id) co_return account_id;
  co_return co_await codex_->resolve_default_account_id();
}

asio::awaitable<std::expected<std::string, std::string>> AccountSignIns::codex_token_for_account(
    std::string account_id) const {
  auto token = co_await codex_->get_valid_token_for_account(std::move(account_id));
  if (!token) co_return std::unexpected(token.error().to_string());
  co_return std::move(*token);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>>
AccountSignIns::codex_chatgpt_account_id_for_account(std::string account_id) const {
  auto workspace = co_await codex_->chatgpt_account_id_for_account(std::move(account_id));
  if (!workspace) co_return std::unexpected(workspace.error().to_string());
  co_return std::optional<std::string>(std::move(*workspace));
}

asio::awaitable<std::optional<std::string>> AccountSignIns::copilot_resolve_default_account_id() const {
  co_return co_await copilot_->resolve_default_account_id();
}

asio::awaitable<std::expected<std::string, std::string>> AccountSignIns::copilot_token_for_account(
    std::string account_id) const {
  auto token = co_await copilot_->get_valid_token_for_account(std::move(account_id));
  if (!token) co_return std::unexpected(token.error().to_string());
  co_return std::move(*token);
}

asio::awaitable<std::expected<std::string, std::string>> AccountSignIns::copilot_api_endpoint(
    std::string account_id) const {
  co_return co_await copilot_->get_api_endpoint(std::move(account_id));
}

asio::awaitable<std::expected<void, std::string>> AccountSignIns::copilot_ensure_migration_for_default() const {
  auto migrated = co_await copilot_->ensure_migration_for_default();
  if (!migrated) co_return std::unexpected(migrated.error().to_string());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> AccountSignIns::copilot_live_model_match(
    std::string account_id, std::string model) const {
  auto picker = co_await copilot_->picker_models_for_account(std::move(account_id));
  if (!picker) co_return std::unexpected(picker.error().to_string());
  auto match = copilot_model_map::match_copilot_model(model, **picker, std::nullopt);
  if (!match) co_return std::optional<std::string>();
  co_return std::move(match->rewritten_id);
}

asio::awaitable<std::expected<std::optional<forwarder::CopilotModelResolution>, forwarder::CopilotSignInError>>
AccountSignIns::copilot_resolve_model(std::string account_id, std::string model,
                                      forwarder::CopilotTransport transport) const {
  auto resolved =
      co_await copilot_->resolve_model_for_account(std::move(account_id), std::move(model), preference_for(transport));
  if (!resolved) co_return std::unexpected(sign_in_error(resolved.error()));
  if (!*resolved) co_return std::optional<forwarder::CopilotModelResolution>();
  forwarder::CopilotModelResolution resolution;
  resolution.model_id = std::move((*resolved)->id);
  if (const auto& endpoint = (*resolved)->endpoint) {
    resolution.endpoint = endpoint->path;
    resolution.is_chat_completions = endpoint->transport == copilot_model_map::CopilotTransport::Chat;
  }
  co_return std::optional<forwarder::CopilotModelResolution>(std::move(resolution));
}

asio::awaitable<std::expected<std::optional<forwarder::CopilotModelRecord>, std::string>>
AccountSignIns::copilot_model_record(std::string account_id, std::string model) const {
  auto record = co_await copilot_->get_model_record_for_account(std::move(account_id), std::move(model));
  if (!record) co_return std::unexpected(record.error().to_string());
  if (!*record) co_return std::optional<forwarder::CopilotModelRecord>();
  forwarder::CopilotModelRecord out;
  out.vendor = std::move((*record)->vendor);
  out.supported_endpoints = std::move((*record)->supported_endpoints);
  co_return std::optional<forwarder::CopilotModelRecord>(std::move(out));
}

asio::awaitable<std::optional<std::string>> AccountSignIns::xai_resolve_default_account_id() const {
  co_return co_await xai_->resolve_default_account_id();
}

asio::awaitable<std::expected<std::string, std::string>> AccountSignIns::xai_token_for_account(
    std::string account_id) const {
  auto token = co_await xai_->get_valid_token_for_account(std::move(account_id));
  if (!token) co_return std::unexpected(token.error().to_string());
  co_return std::move(*token);
}

SignInSet install_sign_in_managers(const std::filesystem::path& engine_dir) {
  SignInSet set;
  set.codex = codex_oauth_auth::CodexOAuthManager::create(engine_dir);
  set.xai = xai_oauth_auth::XaiOAuthManager::create(engine_dir / "xai_oauth_auth.json");
  if (const auto& skipped = set.xai->load_error()) {
    log::get("sign_in_managers")->warn("xAI 账号存储无法读取，已忽略: {}", *skipped);
  }
  set.copilot = copilot_auth::CopilotAuthManager::create(engine_dir / "copilot_auth.json");
  forwarder::ForwarderSeams seams = forwarder::ForwarderSeams::installed();
  seams.sign_in = std::make_shared<const AccountSignIns>(set.codex, set.xai, set.copilot);
  forwarder::ForwarderSeams::install(std::move(seams));
  return set;
}

}  // namespace vevodaz::proxy::providers
