// The settings store: one `AppSettings` record per process, loaded from "settings.json" on first use
// and never read from disk again, behind a reader-writer lock.
//
//   {
//     auto s = settings::read_settings();          // shared; released when `s` goes away
//     if (s->enable_local_proxy) ...
//   }
//   AppSettings copy = settings::get_settings();   // a deep copy, lock already released
//
// Only the current-provider setter (accessors.h) takes the write guard and saves; it holds the
// guard across the whole save, so no reader sees a record that is not on disk yet. The settings
// lock comes last in the engine's lock order: while holding a guard, take no other engine lock.
// The lock is not re-entrant: drop a read guard before asking for the write guard.
//
// Tests build their own `SettingsStore` (a settings path, a fake credential store, no retry
// pause); the free functions below use the process-wide instance.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "engine/core/error.h"
#include "engine/platform/credential_store.h"
#include "engine/settings/app_settings.h"

namespace vevodaz::settings {

class SettingsStore;
class SecretKeeper;

// Names of the credential-store entries that hold the two sync secrets.
inline constexpr std::string_view kWebDavPasswordEntry = "webdavSync.password";
inline constexpr std::string_view kS3SecretAccessKeyEntry = "s3Sync.secretAccessKey";

// Shared access to the stored record; releases the lock when destroyed.
class ReadGuard {
 public:
  const AppSettings& operator*() const { return *record_; }
  const AppSettings* operator->() const { return record_; }

 private:
  friend class SettingsStore;
  ReadGuard(std::shared_lock<std::shared_mutex> lock, const AppSettings* record)
      : lock_(std::move(lock)), record_(record) {}
  std::shared_lock<std::shared_mutex> lock_;
  const AppSettings* record_;
};

// Exclusive access to the stored record. Released while an exception propagates, it marks the
// store poisoned: the next guard taken logs "设置锁已毒化，使用恢复值" once and hands out the
// record as the failed writer left it.
class WriteGuard {
 public:
  ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  AppSettings& operator*() const { return *record_; }
  AppSettings* operator->() const { return record_; }

 private:
  friend class SettingsStore;
  WriteGuard(std::unique_lock<std::shared_mutex> lock, AppSettings* record, std::atomic<bool>* poisoned);
  std::unique_lock<std::shared_mutex> lock_;
  AppSettings* record_;
  std::atomic<bool>* poisoned_;
  int uncaught_at_start_;
};

class SettingsStore {
 public:
  struct Options {
    // Where the settings file lies, asked anew at every load and save. Empty: AppSettings::settings_path.
    std::function<std::filesystem::path()> settings_path;
    // Where the sync secrets live. Empty: the file store in "keychain" beside the settings file.
    std::shared_ptr<platform::CredentialStore> credentials;
    // The pause between reads of a file that exists but cannot be read (five reads in all).
    std::chrono::milliseconds read_retry_pause{200};
  };

  SettingsStore();
  explicit SettingsStore(Options options);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The process-wide store, created on first use with default options.
  static SettingsStore& global();

  // Guards on the stored record. The first call of either loads the file (once; concurrent first
  // callers wait for that one load). Never fail.
  ReadGuard read();
  WriteGuard write();
  // A deep copy of the stored record, taken under the read lock.
  AppSettings get();

  // Loads the settings file tolerantly; never fails and never changes the file (a ".broken-" copy
  // may be added beside it). No file: the defaults, silently. A file that exists but cannot be
  // read: five reads, then the defaults, and a backup is attempted. Text that is not valid
  // UTF-8 has bad bytes replaced by U+FFFD; one leading byte-order mark is skipped. A file that
  // does not read as a whole record is read key by key: keys whose value cannot be read take
  // their absent values, the rest is kept, and the file is copied aside. When that copy fails,
  // saving stays refused until a copy succeeds or the file is gone. Then the sync secrets are
  // filled from the credential store, the record is normalised and the one-time quota-protection
  // marker is applied. Each load is logged as the situation warrants (target "settings").
  AppSettings load_from_file();

  // Writes `record` as the settings file: normalised, secrets moved to the credential store and
  // blanked, two-space indentation, no final line break, private (0600) and atomic. `record` itself
  // is not changed. Refused with AppError Config (the text that begins "设置文件之前没能读取") while
  // a damaged or unreadable file has not been copied aside and copying still fails. Fails without
  // writing when a secret cannot be put into the credential store. A secret whose entry could not
  // be read at load is never removed or blanked in the credential store.
  // Callers hold the write guard (only set_current_provider saves). Raises the configuration
  // generation (core/config_generation.h) once the file is written.
  [[nodiscard]] Result<void> save_settings_file(const AppSettings& record);

  // True while a damaged or unreadable settings file still waits for its backup copy.
  bool backup_pending() const { return backup_pending_.load(); }

 private:
  void ensure_loaded();
  std::filesystem::path path() const;

  Options options_;
  std::unique_ptr<SecretKeeper> secrets_;
  std::atomic<bool> backup_pending_{false};
  std::once_flag loaded_;
  std::shared_mutex mutex_;  // guards record_
  std::optional<AppSettings> record_;
  std::atomic<bool> poisoned_{false};
};

// What a caller may fix about a backup copy (tests: the name's time, a look at the file while it fills).
struct BackupOptions {
  // The time the copy is named after; none: now.
  std::optional<std::chrono::system_clock::time_point> at;
  // Called with the temporary file's path right after it is created, before any byte is written.
  std::function<void(const std::filesystem::path&)> on_temp_created;
};

// Copies the file at `path` to "{name}.broken-{local time %Y%m%d-%H%M%S}.bak" beside it, with the
// file's permission bits, replacing whatever has that name. The copy is written into a new
// owner-only temporary file and renamed into place (the platform's file-replacing primitive), so
// it is never readable more widely than the original, not even while it fills; a symbolic link
// found at the copy's name is replaced, never written through. Returns the copy's path, or the
// I/O error (a failed copy leaves nothing behind).
[[nodiscard]] std::expected<std::filesystem::path, IoError> backup_settings_file(const std::filesystem::path& path,
                                                                               const BackupOptions& options = {});

// The process-wide store's operations (see SettingsStore).
ReadGuard read_settings();
WriteGuard write_settings();
AppSettings get_settings();
[[nodiscard]] Result<void> save_settings_file(const AppSettings& record);

}  // namespace vevodaz::settings
