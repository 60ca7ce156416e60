#include "engine/services/claude_account/accounts.h"

#include "engine/core/config.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/claude_account/shared.h"
#include "engine/services/claude_account/snapshot/journal.h"

namespace vevodaz::services::claude_account {
namespace {

// The registry answers which accounts are stored and where, the shared layer is mirrored into
// them, and a finished switch journal is confirmed. The login switch itself is not wired in yet:
// a switch to or back from a stored account refuses as a switch does whose target has no readable
// profile, before anything is written.
class RegistryAccounts final : public ClaudeAccounts {
 public:
  std::optional<std::filesystem::path> config_dir_on_disk(const std::filesystem::path& app_config_dir,
                                                          std::string_view account) const override {
    return claude_account::config_dir_on_disk(app_config_dir, account);
  }
  void sync_shared(const std::filesystem::path& account_config_dir) override {
    claude_account::sync_shared(account_config_dir);
  }
  // TODO(login switch): snapshot::switch::run with a DiskAccounts of the engine directory.
  Result<SwitchOutcome> switch_to(const SwitchContext&, std::string_view, const std::filesystem::path&) override {
    return std::unexpected(refused());
  }
  // TODO(login switch): snapshot::switch::vacate.
  Result<void> vacate(const SwitchContext&, std::string_view, const std::filesystem::path&) override {
    return std::unexpected(refused());
  }
  void confirm(const std::filesystem::path& app_config_dir) override { snapshot::confirm(app_config_dir); }

 private:
  static AppError refused() {
    return AppError::localized("claude.snapshot.target_profile_missing",
                               "读不到这个 Claude 账号的资料，请在授权中心重新登录",
                               "This Claude account's profile could not be read. Sign in again in the Auth Center.");
  }
};

}  // namespace

ClaudeAccounts& stored_accounts() {
  static RegistryAccounts* const accounts = new RegistryAccounts();
  return *accounts;
}

SwitchContext switch_context() {
  return SwitchContext{config::get_app_config_dir(), config::get_home_dir(), snapshot::platform_store()};
}

}  // namespace vevodaz::services::claude_account
