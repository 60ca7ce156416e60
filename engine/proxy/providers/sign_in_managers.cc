#include "engine/proxy/providers/sign_in_managers.h"

#include <utility>

#include "engine/core/log.h"
#include "engine/proxy/providers/codex_oauth_auth.h"
#include "engine/proxy/providers/xai_oauth_auth.h"

namespace vevodaz::proxy::providers {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kCopilotUnavailable = "GitHub Copilot sign-in is not available";

}  // namespace

AccountSignIns::AccountSignIns(std::shared_ptr<codex_oauth_auth::CodexOAuthManager> codex,
                               std::shared_ptr<xai_oauth_auth::XaiOAuthManager> xai)
    : codex_(std::move(codex)), xai_(std::move(xai)) {}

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
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::string, std::string>> AccountSignIns::copilot_token_for_account(
    std::string) const {
  co_return std::unexpected(std::string(kCopilotUnavailable));
}

asio::awaitable<std::expected<std::string, std::string>> AccountSignIns::copilot_api_endpoint(std::string) const {
  co_return std::unexpected(std::string(kCopilotUnavailable));
}

asio::awaitable<std::expected<void, std::string>> AccountSignIns::copilot_ensure_migration_for_default() const {
  co_return std::unexpected(std::string(kCopilotUnavailable));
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
  forwarder::ForwarderSeams seams = forwarder::ForwarderSeams::installed();
  seams.sign_in = std::make_shared<const AccountSignIns>(set.codex, set.xai);
  forwarder::ForwarderSeams::install(std::move(seams));
  return set;
}

}  // namespace vevodaz::proxy::providers
