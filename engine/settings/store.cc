/*
 * Keeps one settings record in memory behind a reader-writer lock and moves it to and from disk.
 * The first access loads the file through the tolerant reader, the secret keeper and path
 * normalisation; later ones hand out guards on the same record. Saving works on a copy, so
 * blanking the secrets for the file leaves the record in memory whole. If a backup is needed at
 * load but fails, backup_pending_ makes later saves refuse to write until the backup succeeds or
 * the original is gone.
 */
#include "engine/settings/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "engine/core/config_generation.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/platform/atomic_file.h"
#include "engine/settings/load.h"
#include "engine/settings/secrets.h"

namespace vevodaz::settings {
namespace {

auto logger() { return log::get("settings"); }

}  // namespace

WriteGuard::WriteGuard(std::unique_lock<std::shared_mutex> lock, AppSettings* record, std::atomic<bool>* poisoned)
    : lock_(std::move(lock)), record_(record), poisoned_(poisoned), uncaught_at_start_(std::uncaught_exceptions()) {}

// Only an exception begun during the guard's life poisons the store: a guard made while another
// exception is unwinding starts at 1 and, if released normally, ends at 1. The flag is set before
// the lock member is destroyed, so the next holder sees it.
WriteGuard::~WriteGuard() {
  if (std::uncaught_exceptions() > uncaught_at_start_) poisoned_->store(true);
}

SettingsStore::SettingsStore(Options options) : options_(std::move(options)) {
  // This default must be in place before the next step, because path() calls it to find the
  // keychain directory.
  if (!options_.settings_path) options_.settings_path = &AppSettings::settings_path;
  if (!options_.credentials) {
    options_.credentials = std::make_shared<platform::FileCredentialStore>(path().parent_path() / "keychain");
  }
  secrets_ = std::make_unique<SecretKeeper>(options_.credentials);
}

SettingsStore::SettingsStore() : SettingsStore(Options{}) {}

SettingsStore::~SettingsStore() = default;

SettingsStore& SettingsStore::global() {
  // Never destroyed: guards may be alive in threads that outlast static destruction.
  static SettingsStore* store = new SettingsStore();
  return *store;
}

std::filesystem::path SettingsStore::path() const { return options_.settings_path(); }

void SettingsStore::ensure_loaded() {
  // The file is read before mutex_ is taken; concurrent first callers wait in call_once instead.
  // If loading throws, call_once stays open and the next caller tries again.
  std::call_once(loaded_, [this] {
    AppSettings loaded = load_from_file();
    std::unique_lock lock(mutex_);
    record_.emplace(std::move(loaded));
  });
}

ReadGuard SettingsStore::read() {
  ensure_loaded();
  std::shared_lock lock(mutex_);
  // Exchanging the flag for false makes one poisoning give one warning; the record is then used as
  // the failed writer left it.
  if (poisoned_.exchange(false)) logger()->warn("设置锁已毒化，使用恢复值");
  return ReadGuard(std::move(lock), &*record_);
}

WriteGuard SettingsStore::write() {
  ensure_loaded();
  std::unique_lock lock(mutex_);
  if (poisoned_.exchange(false)) logger()->warn("设置锁已毒化，使用恢复值");
  return WriteGuard(std::move(lock), &*record_, &poisoned_);
}

AppSettings SettingsStore::get() {
  auto guard = read();
  // The copy is made before the guard is destroyed, so no writer can change the record halfway
  // through.
  return *guard;
}

AppSettings SettingsStore::load_from_file() {
  const auto settings_file = path();
  LoadOutcome outcome = read_settings_file(settings_file, options_.read_retry_pause);
  AppSettings record = std::move(outcome.record);

  if (outcome.needs_backup) {
    if (auto backup = backup_settings_file(settings_file)) {
      logger()->warn("设置文件未能完整读取，原文件已备份到 {}", path_display(*backup));
    } else {
      logger()->error("设置文件未能完整读取，备份原文件也失败，保存前会再试: {}: {}", path_display(settings_file),
                      backup.error().to_string());
      backup_pending_.exchange(true);
    }
  }

  secrets_->fill_on_load(record);
  AppSettings::normalize_paths(record);

  auto& migrations = record.local_migrations ? *record.local_migrations : record.local_migrations.emplace();
  // Only a missing marker switches protection on. Once true is saved, a later load skips this
  // step, so a user who turned protection off keeps that choice. The change stays in memory until
  // the next save.
  if (!migrations.codex_quota_protection_default_on_v1) {
    migrations.codex_quota_protection_default_on_v1 = true;
    record.codex_quota_protection.enabled = true;
  }
  return record;
}

Result<void> SettingsStore::save_settings_file(const AppSettings& record) {
  const auto settings_file = path();

  if (backup_pending_.load()) {
    auto backup = backup_settings_file(settings_file);
    if (backup) {
      logger()->warn("保存设置前已备份未能读取的原文件到 {}", path_display(*backup));
      backup_pending_.exchange(false);
    } else if (backup.error().code == std::errc::no_such_file_or_directory) {
      // The original has vanished, so nothing is left to protect and saving may go on.
      backup_pending_.exchange(false);
    } else {
      return std::unexpected(AppError::config(fmt::format(
          "设置文件之前没能读取，备份原文件也失败，为免覆盖已取消保存 (The settings file could not be read earlier and "
          "backing it up failed; saving was cancelled to avoid overwriting it): {}: {}",
          path_display(settings_file), backup.error().to_string())));
    }
  }

  AppSettings copy = record;
  AppSettings::normalize_paths(copy);
  // Secrets must reach the credential store before the file is rewritten without them; a failure
  // returns here with the file untouched.
  VZ_TRY_VOID(secrets_->store_on_save(copy));
  VZ_TRY(std::string text, settings_file_text(copy));
  auto written = config::atomic_write_private(settings_file, text);
  // The caller holds the write guard and puts the record in place before it lets go, so a reader
  // that sees the new generation reads the new record.
  config_generation::advance();
  return written;
}

std::expected<std::filesystem::path, IoError> backup_settings_file(const std::filesystem::path& path,
                                                                  const BackupOptions& options) {
  const std::time_t now = std::chrono::system_clock::to_time_t(options.at.value_or(std::chrono::system_clock::now()));
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // For settings.json the name is settings.json.broken-, the local date and time to the second,
  // then .bak. Two backups within one second share a name, and the later replaces the earlier.
  const auto backup =
      path.parent_path() / fmt::format("{}.broken-{}.bak", path.filename().string(), stamp);

  int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return std::unexpected(IoError::from_errno(errno));
  auto close_src = [&] { ::close(src); };
  struct stat st {};
  // Asking the open descriptor, not the path, ties the type and mode to the very file whose bytes
  // are read.
  if (::fstat(src, &st) != 0) {
    int err = errno;
    close_src();
    return std::unexpected(IoError::from_errno(err));
  }
  // A directory can be opened read-only without error, so non-regular files have to be refused
  // explicitly.
  if (!S_ISREG(st.st_mode)) {
    close_src();
    return std::unexpected(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close_src();
      return std::unexpected(IoError::from_errno(err));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  close_src();

  // The copy may hold secrets the original kept private: it takes the original's bits only once
  // complete. Whatever lies at the copy's name is replaced, a planted link included.
  platform::AtomicFileOptions write;
  // The mask drops the file-type bits and keeps the permission bits: 0100600 becomes 0600.
  write.mode = st.st_mode & 07777;
  write.links = platform::LinkPolicy::ReplaceLink;
  write.create_parents = false;
  write.on_temp_created = options.on_temp_created;
  if (auto written = platform::replace_file(backup, bytes, write); !written) {
    return std::unexpected(IoError(written.error().code));
  }
  return backup;
}

// These forms share the process-wide store. A thread that holds one of its guards must not ask for
// another or call get_settings, because std::shared_mutex is not recursive.
ReadGuard read_settings() { return SettingsStore::global().read(); }
WriteGuard write_settings() { return SettingsStore::global().write(); }
AppSettings get_settings() { return SettingsStore::global().get(); }
Result<void> save_settings_file(const AppSettings& record) { return SettingsStore::global().save_settings_file(record); }

}  // namespace vevodaz::settings
