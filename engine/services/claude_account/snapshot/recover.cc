// The completion of a switch and the recovery of one a crash interrupted.
#include <chrono>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/log.h"
#include "engine/services/claude_account/identity.h"
#include "engine/services/claude_account/snapshot/creds.h"
#include "engine/services/claude_account/snapshot/files.h"
#include "engine/services/claude_account/snapshot/switch.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("services::claude_account"); }

std::optional<std::string> profile_owner(const std::optional<boost::json::value>& profile) {
  if (!profile) return std::nullopt;
  auto who = identity::identity_from_profile(*profile);
  if (!who) return std::nullopt;
  return std::move(who->key);
}

// The default slot holds a login the journal's target can own: after "committed", the same
// organisation (Claude Code may have refreshed the tokens since) and a default profile that does
// not name a third account.
bool refreshed_target(const SwitchContext& context, const Journal& journal, const std::optional<Secret>& current) {
  if (journal.step != Step::Committed || !journal.target_org || !current) return false;
  if (creds::credential_org(*current) != journal.target_org) return false;
  const auto owner = default_owner(context);
  if (owner == journal.target) return true;
  if (owner && owner == journal.before_owner) return true;
  return !owner && !journal.before_owner;
}

Result<void> clear_journal(const SwitchContext& context, const HeldLocks& held) {
  VZ_TRY_VOID(update_state(context.engine_dir, clear, held.gate()));
  return {};
}

Result<void> complete(const SwitchContext& context, const Journal& journal, const HeldLocks& held) {
  std::vector<fs::path> candidates{journal.target_dir};
  if (context.accounts) {
    if (auto dir = context.accounts->dir_of(journal.target)) candidates.push_back(std::move(*dir));
  }
  for (const fs::path& dir : candidates) {
    auto profile = files::read_profile(Slot::Account(dir).global_config());
    if (profile_owner(profile) != journal.target) continue;
    logger()->info("[ClaudeAccount] 补完上次没做完的切换");
    return switch_::finish(context, journal, *profile, held);
  }
  logger()->warn("[ClaudeAccount] 上次切换没做完，读不到目标账号的资料，暂不补完");
  return {};
}

// What the default slot holds now decides: the switch completed (A, B) or forgotten (C, D, E).
Result<void> settle(const SwitchContext& context, const Journal& journal, const HeldLocks& held) {
  VZ_TRY(const std::optional<Secret> current, context.store->read(context.slot));
  std::optional<std::string> current_account;
  if (current) current_account = creds::account_fingerprint(*current);

  if (current_account == journal.target_account) return complete(context, journal, held);                 // A
  if (refreshed_target(context, journal, current)) return complete(context, journal, held);               // B
  if (current_account && journal.before_account == current_account) return clear_journal(context, held);  // C
  if (!current_account && !journal.before_account) return clear_journal(context, held);                   // D
  logger()->warn("[ClaudeAccount] 上次切换没做完，默认登录之后又变了，按现状处理");                  // E
  return clear_journal(context, held);
}

}  // namespace

std::optional<std::string> default_owner(const SwitchContext& context) {
  return profile_owner(files::read_profile(context.slot.global_config()));
}

namespace switch_ {

Result<void> finish(const SwitchContext& context, const Journal& journal, const boost::json::value& target_profile,
                    const HeldLocks& held) {
  const auto* profile = target_profile.if_object();
  const auto* account = profile ? profile->if_contains("oauthAccount") : nullptr;
  if (account && account->is_object()) {
    boost::json::value named = *account;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        context.clock->utc_now().time_since_epoch());
    named.as_object()["profileFetchedAt"] = static_cast<std::int64_t>(now.count());
    VZ_TRY_VOID(files::write_profile(context.slot.global_config(), named, context.wait, held));
  }

  if (context.on_step) context.on_step("finish");
  const Slot backup = Slot::Account(files::backup_dir(journal.target_dir));
  VZ_TRY(const std::optional<Secret> kept, context.store->read(backup));
  if (kept && creds::account_fingerprint(*kept) == journal.target_account) {
    VZ_TRY_VOID(context.store->remove(backup, held.gate()));
  }

  {
    const Slot own = Slot::Account(journal.target_dir);
    VZ_TRY(const CcLock storage, files::storage_lock(own, context.wait));
    VZ_TRY(const std::optional<Secret> copy, context.store->read(own));
    if (copy && creds::account_fingerprint(*copy) == journal.target_account) {
      VZ_TRY_VOID(creds::strip_account_keys(*context.store, own, *copy, held.with(storage).gate()));
    }
  }

  VZ_TRY_VOID(update_state(context.engine_dir, [&](State& s) { mark_done(s, journal); }, held.gate()));
  return {};
}

}  // namespace switch_

namespace recover {

Result<void> recover_locked(const SwitchContext& context) {
  const State state = load_state(context.engine_dir);
  if (!state.journal || state.journal->step == Step::Done) return {};
  VZ_TRY(const RefreshLocks refresh, files::refresh_locks(context.slot, context.wait));
  return settle(context, *state.journal, HeldLocks(context.on_staged).with(refresh));
}

Result<void> recover_held(const SwitchContext& context, const HeldLocks& held) {
  const State state = load_state(context.engine_dir);
  if (!state.journal || state.journal->step == Step::Done) return {};
  return settle(context, *state.journal, held);
}

}  // namespace recover

}  // namespace vevodaz::services::claude_account::snapshot
