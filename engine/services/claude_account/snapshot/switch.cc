#include "engine/services/claude_account/snapshot/switch.h"

#include <mutex>
#include <system_error>

#include <boost/json/value.hpp>

#include "engine/core/log.h"
#include "engine/services/claude_account/identity.h"
#include "engine/services/claude_account/snapshot/creds.h"
#include "engine/services/claude_account/snapshot/files.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("services::claude_account"); }

// Serialises every run and vacate of the process, their recovery included. Guards no data, so a
// holder that ended by an exception leaves nothing half changed behind it (std::mutex is released
// by the unwinding lock_guard).
std::mutex SWITCH;

AppError target_signed_out() {
  return AppError::localized("claude.snapshot.target_signed_out",
                             "这个 Claude 账号的登录已失效或已过期，请在授权中心重新登录后再切换",
                             "This Claude account is signed out or its sign-in has expired. Sign in again in the "
                             "Auth Center, then switch.");
}
AppError target_profile_missing() {
  return AppError::localized("claude.snapshot.target_profile_missing",
                             "读不到这个 Claude 账号的资料，请在授权中心重新登录",
                             "This Claude account's profile could not be read. Sign in again in the Auth Center.");
}
AppError target_mismatch() {
  return AppError::localized(
      "claude.snapshot.target_mismatch",
      "这个账号的目录里现在登录的不是它（可能在它的终端里登录了别的账号），没有切换。请在授权中心重新登录这个账号",
      "This account's folder is now signed in to a different account (maybe someone signed in to another account "
      "in its terminal), so nothing was switched. Sign in to this account again in the Auth Center.");
}
AppError too_slow() {
  return AppError::localized("claude.snapshot.too_slow", "等待 Claude Code 的锁或钥匙串太久，切换已取消，请再试一次",
                             "Waiting for Claude Code's locks or the keychain took too long, so the switch was "
                             "canceled. Try again.");
}
AppError changed() {
  return AppError::localized("claude.snapshot.changed", "Claude Code 刚刚改动了登录信息，切换已取消，请再试一次",
                             "Claude Code just changed its sign-in data, so the switch was canceled. Try again.");
}

std::optional<std::string> fingerprint_of(const std::optional<Secret>& login) {
  if (!login) return std::nullopt;
  return login->fingerprint();
}

// The profile's "oauthAccount" value, JSON null when the profile or the member is missing.
boost::json::value oauth_account_of(const std::optional<boost::json::value>& profile) {
  const auto* object = profile ? profile->if_object() : nullptr;
  const auto* account = object ? object->if_contains("oauthAccount") : nullptr;
  return account ? *account : boost::json::value();
}

void step(const SwitchContext& context, std::string_view point) {
  if (context.on_step) context.on_step(point);
}

// Undoes the journal's begin of a cancelled switch and returns `cause`; a failure to undo it is
// logged, not the caller's error. A switch whose locks were taken over meanwhile writes nothing
// (the journal is then whoever took them over's, or its own "parked" one, which the next recovery
// sorts out) and returns lock_lost in place of `cause`.
AppError cancel_or_lock_lost(const SwitchContext& context, const WriteGate& gate, std::optional<Journal> previous,
                             AppError cause) {
  auto put = update_state(context.engine_dir, [&](State& s) { put_back(s, std::move(previous)); }, gate);
  if (put) return cause;
  if (put.error().key() == kLockLost) return std::move(put.error());
  logger()->warn("[ClaudeAccount] 取消切换时恢复切换日志失败: {}", put.error().to_string());
  return cause;
}

// A switch whose target login landed in the default slot while its locks were its own, and that
// lost them after (Claude Code broke them to refresh that login, say): gives up what is left of
// `default_refresh`, takes the default directory's refresh locks again within their budget and,
// while the journal is still this switch's own (`ours`, at "parked" or "committed"), records the
// landed login as committed and completes the switch through the recovery under those locks, so
// that login and profile name one account. A journal that is not its own any more is left: its
// writer completed or forgot this switch, and may have switched on since. Returns lock_lost
// always: the switch did not run as the caller asked.
AppError settle_lost_switch(const SwitchContext& context, std::optional<RefreshLocks>& default_refresh,
                            Journal ours) {
  default_refresh.reset();  // not ours any more, or in the way of taking them again
  auto refresh = files::refresh_locks(context.slot, context.wait);
  if (!refresh) {
    logger()->warn("[ClaudeAccount] 切换的锁被接管后没能重新拿到锁，留给下次切换补完: {}", refresh.error().to_string());
    return lock_lost_error();
  }
  const HeldLocks again = HeldLocks(context.on_staged).with(*refresh);
  ours.step = Step::Parked;
  Journal committed = ours;
  committed.step = Step::Committed;
  const State state = load_state(context.engine_dir);
  if (state.journal == ours) {
    auto marked = update_state(
        context.engine_dir, [&](State& s) { if (s.journal == ours) mark_committed(s); }, again.gate());
    if (!marked) {
      logger()->warn("[ClaudeAccount] 切换的锁被接管后没能记下登录已写入: {}", marked.error().to_string());
      return lock_lost_error();
    }
  } else if (state.journal != committed) {
    return lock_lost_error();
  }
  if (auto done = recover::recover_held(context, again); !done) {
    logger()->warn("[ClaudeAccount] 切换的锁被接管后没能补完，留给下次切换: {}", done.error().to_string());
  }
  return lock_lost_error();
}

}  // namespace

namespace switch_ {

Result<void> park(CredentialStore& store, const Secret& login, const std::optional<boost::json::value>& default_profile,
                  std::string_view owner_key, const Slot& owner_slot, const LockWait& wait, const HeldLocks& held) {
  VZ_TRY(const RefreshLocks refresh, files::refresh_locks(owner_slot, wait));
  const HeldLocks parking = held.with(refresh);

  const fs::path owner_profile = owner_slot.global_config();
  const auto current = files::read_profile(owner_profile);
  const auto who = current ? identity::identity_from_profile(*current) : std::nullopt;
  if (!who || who->key != owner_key) {
    const auto* object = default_profile ? default_profile->if_object() : nullptr;
    if (const auto* account = object ? object->if_contains("oauthAccount") : nullptr) {
      VZ_TRY_VOID(files::write_profile(owner_profile, *account, wait, parking));
    }
  }

  VZ_TRY(const CcLock storage, files::storage_lock(owner_slot, wait));
  const WriteGate writing = parking.with(storage).gate();
  VZ_TRY(const std::optional<Secret> existing, store.read(owner_slot));
  if (existing && creds::signed_in(*existing) &&
      creds::account_fingerprint(*existing) != creds::account_fingerprint(login)) {
    const fs::path backup = files::backup_dir(owner_slot.config_dir());
    std::error_code ec;
    fs::create_directories(backup, ec);
    if (ec) return std::unexpected(AppError::io(backup, ec));
    VZ_TRY_VOID(creds::write_verified(store, Slot::Account(backup), creds::merge(std::nullopt, *existing),
                                      creds::Check::Backup, writing));
    logger()->warn("[ClaudeAccount] 账号槽位里原有另一份登录，已留作备份");
  }
  VZ_TRY_VOID(creds::write_verified(store, owner_slot, creds::merge(existing, login), creds::Check::Park, writing));
  return {};
}

Result<Outcome> run(const SwitchContext& context, std::string_view target, const fs::path& target_dir) {
  std::lock_guard hold(SWITCH);
  VZ_TRY_VOID(recover::recover_locked(context));
  const auto started = context.clock->steady_now();

  std::optional<RefreshLocks> default_refresh;
  {
    VZ_TRY(RefreshLocks taken, files::refresh_locks(context.slot, context.wait));
    default_refresh.emplace(std::move(taken));
  }
  const Slot target_slot = Slot::Account(target_dir);
  VZ_TRY(const RefreshLocks target_refresh, files::refresh_locks(target_slot, context.wait));
  // Every write from here on lands only while these are still ours: once another process has
  // broken them (this switch stopped past their stale age), it may have completed this switch
  // and made others. Neither is used once `settle_lost_switch` has let `default_refresh` go.
  const HeldLocks held = HeldLocks(context.on_staged).with(*default_refresh).with(target_refresh);
  const WriteGate gate = held.gate();

  VZ_TRY(const std::optional<Secret> before, context.store->read(context.slot));
  const auto default_profile = files::read_profile(context.slot.global_config());
  VZ_TRY(const std::optional<Identity> owner, creds::owner_of(before, default_profile));
  if (owner && owner->key == target) return Outcome::unchanged();

  VZ_TRY(std::optional<Secret> login, creds::read_login(*context.store, target_slot, *context.clock));
  if (!login) {
    VZ_TRY(login, creds::read_login(*context.store, Slot::Account(files::backup_dir(target_dir)), *context.clock));
  }
  if (!login) return std::unexpected(target_signed_out());

  const auto target_profile = files::read_profile(target_slot.global_config());
  if (!target_profile) return std::unexpected(target_profile_missing());
  const auto claimed = creds::owner_of(login, target_profile);
  if (!claimed || !*claimed || (*claimed)->key != target) return std::unexpected(target_mismatch());

  Journal journal{std::string(target),
                  target_dir,
                  creds::credential_org(*login),
                  creds::account_fingerprint(*login),
                  before ? std::optional(creds::account_fingerprint(*before)) : std::nullopt,
                  owner ? std::optional(owner->key) : std::nullopt,
                  Step::Parked};

  std::optional<LoginOwner> previous;
  step(context, "park");
  if (before && owner) {
    auto dir = context.accounts ? context.accounts->dir_of(owner->key) : std::nullopt;
    if (!dir) {
      if (!context.adopter) return std::unexpected(AppError::message("没有可用的账号登记处，不能保存当前登录"));
      VZ_TRY(dir, context.adopter->adopt(*owner, oauth_account_of(default_profile), gate));
    }
    VZ_TRY_VOID(park(*context.store, *before, default_profile, owner->key, Slot::Account(*dir), context.wait, held));
    VZ_TRY_VOID(update_state(
        context.engine_dir, [&](State& s) { creds::note_expiry(s.login_expiry, owner->key, *before); }, gate));
    previous = LoginOwner{owner->key, *dir};
  }
  step(context, "parked");

  std::optional<Journal> replaced;
  step(context, "begin");
  VZ_TRY_VOID(update_state(context.engine_dir, [&](State& s) { replaced = begin(s, journal); }, gate));
  step(context, "begun");

  if (context.clock->steady_now() - started > SWITCH_BUDGET) {
    return std::unexpected(cancel_or_lock_lost(context, gate, std::move(replaced), too_slow()));
  }

  const Secret next = creds::merge(before, *login);
  bool lost_once_landed = false;
  {
    auto storage = files::storage_lock(context.slot, context.wait);
    if (!storage) {
      return std::unexpected(cancel_or_lock_lost(context, gate, std::move(replaced), std::move(storage.error())));
    }
    const WriteGate writing = held.with(*storage).gate();
    auto fresh = context.store->read(context.slot);
    if (!fresh) {
      return std::unexpected(cancel_or_lock_lost(context, writing, std::move(replaced), std::move(fresh.error())));
    }
    if (fingerprint_of(*fresh) != fingerprint_of(before)) {
      return std::unexpected(cancel_or_lock_lost(context, writing, std::move(replaced), changed()));
    }
    // From here a failure leaves the journal at "parked": the slot may hold either login now. A
    // lock lost by the time the new login is ready to land leaves it too, and the slot as it is:
    // what this switch read and computed may be out of date.
    step(context, "write");
    VZ_TRY_VOID(context.store->write(context.slot, next, writing));
    if (auto back = creds::read_back(*context.store, context.slot, next, creds::Check::Verify); !back) {
      // Landed, then read back otherwise: changed by whoever took the locks over meanwhile (Claude
      // Code refreshing it, say) is a landed login; changed under the locks, a failed write.
      if (held.with(*storage).check()) return std::unexpected(std::move(back.error()));
      lost_once_landed = true;
    }
  }
  if (lost_once_landed) return std::unexpected(settle_lost_switch(context, default_refresh, journal));
  step(context, "written");
  // The target login landed while the locks were ours: a lock lost from here on leaves a switch
  // that must still end with the default login and profile of one account.
  step(context, "commit");
  if (auto committed = update_state(context.engine_dir, mark_committed, gate); !committed) {
    if (committed.error().key() == kLockLost) {
      return std::unexpected(settle_lost_switch(context, default_refresh, journal));
    }
    return std::unexpected(std::move(committed.error()));
  }
  step(context, "committed");

  journal.step = Step::Committed;
  if (auto done = finish(context, journal, *target_profile, held); !done) {
    if (done.error().key() == kLockLost) return std::unexpected(settle_lost_switch(context, default_refresh, journal));
    logger()->warn("[ClaudeAccount] 登录已切换，收尾没做完，稍后补完: {}", done.error().to_string());
  }
  logger()->info("[ClaudeAccount] 已切换 Claude Code 的登录");
  return Outcome::from(std::move(previous));
}

Result<void> vacate(const SwitchContext& context, std::string_view key, const fs::path& account_dir) {
  std::lock_guard hold(SWITCH);
  VZ_TRY_VOID(recover::recover_locked(context));
  VZ_TRY(const RefreshLocks default_refresh, files::refresh_locks(context.slot, context.wait));
  const HeldLocks held = HeldLocks(context.on_staged).with(default_refresh);
  VZ_TRY(const std::optional<Secret> login, context.store->read(context.slot));
  if (!login || !creds::signed_in(*login)) return {};
  if (default_owner(context) != key) return {};

  const auto default_profile = files::read_profile(context.slot.global_config());
  VZ_TRY_VOID(park(*context.store, *login, default_profile, key, Slot::Account(account_dir), context.wait, held));
  {
    VZ_TRY(const CcLock storage, files::storage_lock(context.slot, context.wait));
    VZ_TRY(const std::optional<Secret> fresh, context.store->read(context.slot));
    if (fingerprint_of(fresh) != login->fingerprint()) return std::unexpected(changed());
    VZ_TRY_VOID(creds::strip_account_keys(*context.store, context.slot, *login, held.with(storage).gate()));
  }
  VZ_TRY_VOID(files::write_profile(context.slot.global_config(), std::nullopt, context.wait, held));
  VZ_TRY_VOID(update_state(
      context.engine_dir, [&](State& s) { creds::note_expiry(s.login_expiry, std::string(key), *login); },
      held.gate()));
  logger()->info("[ClaudeAccount] 已把登录移回账号目录，默认登录恢复为空");
  return {};
}

}  // namespace switch_

}  // namespace vevodaz::services::claude_account::snapshot
