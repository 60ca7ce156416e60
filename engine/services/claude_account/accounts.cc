#include "engine/services/claude_account/accounts.h"

#include "engine/core/config.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/claude_account/shared.h"
#include "engine/services/claude_account/snapshot/journal.h"

namespace vevodaz::services::claude_account {
namespace {

// The registry answers which accounts are stored and where, the shared layer is mirrored into
// them, and the login switch runs on the context it is handed.
class RegistryAccounts final : public ClaudeAccounts {
 public:
  std::optional<std::filesystem::path> config_dir_on_disk(const std::filesystem::path& app_config_dir,
                                                          std::string_view account) const override {
    return claude_account::config_dir_on_disk(app_config_dir, account);
  }
  void sync_shared(const std::filesystem::path& account_config_dir) override {
    claude_account::sync_shared(account_config_dir);
  }
  Result<SwitchOutcome> switch_to(const SwitchContext& context, std::string_view account,
                                  const std::filesystem::path& config_dir) override {
    return snapshot::switch_::run(context, account, config_dir);
  }
  Result<void> vacate(const SwitchContext& context, std::string_view account,
                      const std::filesystem::path& config_dir) override {
    return snapshot::switch_::vacate(context, account, config_dir);
  }
  void confirm(const std::filesystem::path& app_config_dir) override { snapshot::confirm(app_config_dir); }
};

}  // namespace

ClaudeAccounts& stored_accounts() {
  static RegistryAccounts* const accounts = new RegistryAccounts();
  return *accounts;
}

SwitchContext switch_context() {
  const std::filesystem::path engine_dir = config::get_app_config_dir();
  auto registry = std::make_shared<DiskAccounts>(engine_dir);
  SwitchContext context;
  context.slot = snapshot::Slot::Default(config::get_home_dir());
  context.engine_dir = engine_dir;
  context.store = snapshot::platform_store();
  context.accounts = registry;
  context.adopter = std::move(registry);
  return context;
}

}  // namespace vevodaz::services::claude_account
