#include "engine/services/claude_account/snapshot/files.h"

#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/services/claude_account/file_bytes.h"

namespace vevodaz::services::claude_account::snapshot {

HeldLocks HeldLocks::with(const RefreshLocks& refresh) const {
  HeldLocks out = *this;
  if (refresh.oauth_refresh) out.locks_.push_back(&*refresh.oauth_refresh);
  if (refresh.dir_lock) out.locks_.push_back(&*refresh.dir_lock);
  return out;
}

HeldLocks HeldLocks::with(const CcLock& lock) const {
  HeldLocks out = *this;
  out.locks_.push_back(&lock);
  return out;
}

Result<void> HeldLocks::check() const {
  for (const CcLock* lock : locks_) {
    if (lock->still_ours()) continue;
    log::get("services::claude_account")
        ->warn("[ClaudeAccount] 锁在切换途中被别人接管，切换停止，不再写入: {}", path_display(lock->path()));
    return std::unexpected(lock_lost_error());
  }
  return {};
}

WriteGate HeldLocks::gate() const {
  return [held = *this](const std::filesystem::path& file) {
    if (held.before_check_) held.before_check_(file);
    return held.check();
  };
}

AppError lock_lost_error() {
  return AppError::localized(kLockLost,
                             "切换中途停顿太久，Claude Code 的锁已被另一个进程接管，切换已停止，没有丢失任何登录，请再试一次",
                             "The switch was held up so long that another process took over Claude Code's locks, so "
                             "it stopped. No sign-in was lost. Try again.");
}

namespace files {
namespace {

namespace fs = std::filesystem;

// Account data Claude Code caches in its profile and fetches again for the account signed in.
constexpr std::array<std::string_view, 19> kProfileCacheKeys = {
    "additionalModelOptionsCache",
    "additionalModelOptionsAnsweredAt",
    "additionalModelCostsCache",
    "modelAccessCache",
    "orgModelDefaultCache",
    "cachedArtifactRoster",
    "artifactRosterDenied",
    "lastSeenOrgDefaultUpdatedAt",
    "clientDataCache",
    "clientDataCacheSlots",
    "autoCompactWindowsCache",
    "cachedUsageUtilization",
    "metricsStatusCache",
    "metricsStatusCacheByPrincipal",
    "githubWebConnectionStatusCache",
    "unusedLimitResetStatusCache",
    "startupPrefetchedAt",
    "cachedExtraUsageDisabledReason",
    "penguinModeOrgEnabled",
};

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

}  // namespace

Result<CcLock> storage_lock(const Slot& slot, const LockWait& wait) {
  return CcLock::acquire(slot.config_dir() / ".storage-write.lock", kStorageLock, wait);
}

Result<RefreshLocks> refresh_locks(const Slot& slot, const LockWait& wait) {
  const fs::path dir = slot.config_dir();
  VZ_TRY(CcLock first, CcLock::acquire(dir / ".oauth_refresh.lock", kRefreshLock, wait));
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  // On failure `first` ends here, before the error goes back.
  VZ_TRY(CcLock second, CcLock::acquire(with_suffix(ec ? dir : canonical, ".lock"), kRefreshLock, wait));
  return RefreshLocks(std::move(first), std::move(second));
}

std::optional<boost::json::value> read_profile(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  auto value = formats::json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<void> write_profile(const fs::path& path, const std::optional<boost::json::value>& oauth_account,
                           const LockWait& wait, const HeldLocks& held) {
  VZ_TRY(CcLock lock, CcLock::acquire(with_suffix(path, ".lock"), kProfileLock, wait));
  std::string text = "{}";
  if (auto bytes = read_file_bytes(path)) {
    text = std::move(*bytes);
  } else if (bytes.error().code != std::errc::no_such_file_or_directory) {
    return std::unexpected(AppError::io(path, bytes.error()));
  }
  auto parsed = formats::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(AppError::config(fmt::format("{} 不是 JSON 对象，没有改动", path_display(path))));
  }
  boost::json::object& profile = parsed->as_object();
  if (oauth_account) {
    profile["oauthAccount"] = *oauth_account;
  } else {
    formats::json::swap_erase(profile, "oauthAccount");
  }
  for (std::string_view key : kProfileCacheKeys) formats::json::swap_erase(profile, key);
  if (!profile.contains("hasCompletedOnboarding")) profile.emplace("hasCompletedOnboarding", true);
  auto pretty = formats::json::write_pretty(*parsed);
  if (!pretty) return std::unexpected(AppError::json_serialize(std::move(pretty.error())));
  return write_gated(path, *pretty, 0600, held.with(lock).gate());
}

fs::path backup_dir(const fs::path& dir) {
  const fs::path plain = dir.has_filename() ? dir : dir.parent_path();
  return plain.parent_path() / (plain.filename().string() + ".prev");
}

}  // namespace files
}  // namespace vevodaz::services::claude_account::snapshot
