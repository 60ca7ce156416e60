#include "engine/services/provider/claude/official.h"

#include "engine/core/app_type.h"
#include "engine/core/config.h"
#include "engine/core/log.h"
#include "engine/mode/state.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/settings/accessors.h"

namespace vevodaz::services::provider::claude_official {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("services::provider::claude_official"); }

}  // namespace

std::optional<std::string> bound_account(const Provider& provider) {
  if (provider.category != "official" || !provider.meta || !provider.meta->auth_binding) return std::nullopt;
  const AuthBinding& binding = *provider.meta->auth_binding;
  if (binding.source != AuthBindingSource::ManagedAccount || binding.auth_provider != "claude_official") {
    return std::nullopt;
  }
  if (!binding.account_id || binding.account_id->empty()) return std::nullopt;
  return binding.account_id;
}

Result<std::optional<PreviousLogin>> switch_login(const Provider& provider, ClaudeAccounts& accounts) {
  // A relocated Claude configuration has its own login; the store's accounts are not for it.
  if (settings::get_override_dir(AppType::Claude)) return std::nullopt;
  const auto account = bound_account(provider);
  if (!account) return std::nullopt;
  const auto dir = accounts.config_dir_on_disk(config::get_app_config_dir(), *account);
  if (!dir) {
    logger()->warn("[ClaudeAccount] 卡片绑定的账号不在这台电脑上，不切换登录");
    return std::nullopt;
  }
  accounts.sync_shared(*dir);
  VZ_TRY(const auto outcome, accounts.switch_to(claude_account::switch_context(), *account, *dir));
  if (!outcome.switched) return std::nullopt;
  if (outcome.previous) {
    return PreviousLogin{PreviousLogin::Kind::SwitchBack, outcome.previous->account, outcome.previous->config_dir};
  }
  return PreviousLogin{PreviousLogin::Kind::Vacate, *account, *dir};
}

Result<mode::operation::OperationReport> with_login_switch(const Provider* provider, database::Database& db,
                                                           std::optional<std::string> switch_target,
                                                           live::JsonPatch patch, ClaudeAccounts& accounts) {
  if (switch_target) {
    return with_login_switch(provider, db, "switch", mode::PendingTarget::pointer_to(std::move(*switch_target)),
                             std::move(patch), accounts);
  }
  return with_login_switch(provider, db, "apply", mode::PendingTarget{}, std::move(patch), accounts);
}

Result<mode::operation::OperationReport> with_login_switch(const Provider* provider, database::Database& db,
                                                           std::string_view op, mode::PendingTarget target,
                                                           live::JsonPatch patch, ClaudeAccounts& accounts) {
  std::optional<PreviousLogin> previous;
  if (provider) {
    VZ_TRY(previous, switch_login(*provider, accounts));
  }
  auto report = claude_direct::run(db, op, std::move(patch), std::move(target));
  settle(previous, report.has_value(), accounts);
  return report;
}

void settle(const std::optional<PreviousLogin>& previous, bool write_succeeded, ClaudeAccounts& accounts) {
  if (!write_succeeded && previous && !restore_login(*previous, accounts)) return;
  accounts.confirm(config::get_app_config_dir());
}

bool restore_login(const PreviousLogin& previous, ClaudeAccounts& accounts) {
  // A write whose publishing began is completed by recovery, with this login's card in the file.
  if (const auto pending = mode::state::pending(mode::state::engine_dir(), as_str(AppType::Claude));
      pending && *pending && (*pending)->published) {
    logger()->info("[ClaudeAccount] 配置写入会前滚补完，登录保持切换后的账号");
    return true;
  }
  const auto context = claude_account::switch_context();
  Result<void> restored;
  if (previous.kind == PreviousLogin::Kind::Vacate) {
    restored = accounts.vacate(context, previous.account, previous.config_dir);
  } else if (auto back = accounts.switch_to(context, previous.account, previous.config_dir); !back) {
    restored = std::unexpected(std::move(back.error()));
  }
  if (!restored) {
    logger()->warn("[ClaudeAccount] 切换失败后换回原来的登录也失败，启动时再试: {}", restored.error().to_string());
    return false;
  }
  return true;
}

void strip_from_patch(live::JsonPatch& patch) {
  patch.remove_if.push_back({live::KeyPath{"env", "CLAUDE_CONFIG_DIR"}, &owned_by_vevodaz});
}

bool owned_by_vevodaz(const boost::json::value& value) {
  const auto* text = value.if_string();
  return text && claude_account::layout::is_account_config_dir(config::get_app_config_dir(), std::string_view(*text));
}

}  // namespace vevodaz::services::provider::claude_official
