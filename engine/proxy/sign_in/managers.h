// The forwarder's sign-in seam over the stored ChatGPT, GitHub Copilot and xAI accounts, and its
// installation at start-up.
//
//   auto sign_ins = providers::install_sign_in_managers(config::get_app_config_dir());
//   table->codex_oauth = sign_ins.codex;   // the provider service shares the one ChatGPT manager
//
// The forwarder and the provider service share one ChatGPT manager (one token cache, one store
// writer). Copilot errors reach the forwarder as the manager's display texts; the model
// resolution's errors also say whether they are the sign-in's, the network's or the store's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/proxy/forwarder/seams.h"

namespace vevodaz::proxy::providers {

namespace codex_oauth_auth {
class CodexOAuthManager;
}
namespace xai_oauth_auth {
class XaiOAuthManager;
}
namespace copilot_auth {
class CopilotAuthManager;
}

class AccountSignIns final : public forwarder::SignInManagers {
 public:
  AccountSignIns(std::shared_ptr<codex_oauth_auth::CodexOAuthManager> codex,
                 std::shared_ptr<xai_oauth_auth::XaiOAuthManager> xai,
                 std::shared_ptr<copilot_auth::CopilotAuthManager> copilot);

  // The given (bound) account as it is, else the ChatGPT manager's default account.
  boost::asio::awaitable<std::optional<std::string>> codex_resolve_default_account_id(
      std::optional<std::string> account_id) const override;
  boost::asio::awaitable<std::expected<std::string, std::string>> codex_token_for_account(
      std::string account_id) const override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> codex_chatgpt_account_id_for_account(
      std::string account_id) const override;
  boost::asio::awaitable<std::optional<std::string>> copilot_resolve_default_account_id() const override;
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_token_for_account(
      std::string account_id) const override;
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_api_endpoint(
      std::string account_id) const override;
  boost::asio::awaitable<std::expected<void, std::string>> copilot_ensure_migration_for_default() const override;
  // The account's model-picker list matched with no transport requirement: the id to send instead,
  // none when the requested one can go as it is or nothing matches.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> copilot_live_model_match(
      std::string account_id, std::string model) const override;
  boost::asio::awaitable<std::expected<std::optional<forwarder::CopilotModelResolution>, forwarder::CopilotSignInError>>
  copilot_resolve_model(std::string account_id, std::string model, forwarder::CopilotTransport transport) const override;
  boost::asio::awaitable<std::expected<std::optional<forwarder::CopilotModelRecord>, std::string>> copilot_model_record(
      std::string account_id, std::string model) const override;
  boost::asio::awaitable<std::optional<std::string>> xai_resolve_default_account_id() const override;
  boost::asio::awaitable<std::expected<std::string, std::string>> xai_token_for_account(
      std::string account_id) const override;

 private:
  std::shared_ptr<codex_oauth_auth::CodexOAuthManager> codex_;
  std::shared_ptr<xai_oauth_auth::XaiOAuthManager> xai_;
  std::shared_ptr<copilot_auth::CopilotAuthManager> copilot_;
};

struct SignInSet {
  std::shared_ptr<codex_oauth_auth::CodexOAuthManager> codex;
  std::shared_ptr<xai_oauth_auth::XaiOAuthManager> xai;
  std::shared_ptr<copilot_auth::CopilotAuthManager> copilot;
};

// Builds the three managers from the engine directory ("codex_oauth_auth.json",
// "copilot_auth.json", "xai_oauth_auth.json"; a damaged Copilot or xAI store is logged and
// skipped) and installs an `AccountSignIns` over them as the forwarder's sign-in seam, keeping
// every other installed seam. Start-up calls it once, beside
// `install_forwarder_seams`; forwarders built earlier keep the seams they copied.
SignInSet install_sign_in_managers(const std::filesystem::path& engine_dir);

}  // namespace vevodaz::proxy::providers
