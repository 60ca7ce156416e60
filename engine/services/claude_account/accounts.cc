#include "engine/services/claude_account/accounts.h"

#include "engine/core/config.h"

namespace vevodaz::services::claude_account {
namespace {

// No login is stored on this computer yet, so there is never an account to switch to: the switch
// and its undo are unreachable, and should anything call them they refuse as a switch does whose
// target has no readable profile. There is no journal to confirm.
class NoStoredAccounts final : public ClaudeAccounts {
 public:
  std::optional<std::filesystem::path> config_dir_on_disk(const std::filesystem::path&,
                                                          std::string_view) const override {
    return std::nullopt;
  }
  void sync_shared(const std::filesystem::path&) override {}
  Result<SwitchOutcome> switch_to(const SwitchContext&, std::string_view, const std::filesystem::path&) override {
    return std::unexpected(refused());
  }
  Result<void> vacate(const SwitchContext&, std::string_view, const std::filesystem::path&) override {
    return std::unexpected(refused());
  }
  void confirm(const std::filesystem::path&) override {}

 private:
  static AppError refused() {
    return AppError::localized("claude.snapshot.target_profile_missing",
                               "读不到这个 Claude 账号的资料，请在授权中心重新登录",
                               "This Claude account's profile could not be read. Sign in again in the Auth Center.");
  }
};

}  // namespace

ClaudeAccounts& stored_accounts() {
  static NoStoredAccounts* const accounts = new NoStoredAccounts();
  return *accounts;
}

SwitchContext switch_context() {
  const std::filesystem::path home = config::get_home_dir();
  // The user's one credential store, where the settings keep their secrets too: it belongs to the
  // user, so a relocated engine directory does not move it.
  return SwitchContext{config::get_app_config_dir(), home,
                       std::make_shared<platform::FileCredentialStore>(home / ".vantrel" / "vevodaz" / "keychain")};
}

}  // namespace vevodaz::services::claude_account
