// services::kimi_oauth::lock: Kimi Code's lock on one OAuth login, honoured before the engine
// touches that login's credential file. The protocol is Kimi Code's own, shared across processes:
//
//   <kimi data dir>/oauth/<name>         the lock target (an empty file, created when missing)
//   <kimi data dir>/oauth/<name>.lock/   the lock: whoever creates this directory holds it
//
// A holder keeps the directory's modification time fresh (about once a second); a directory not
// touched for more than 5 seconds is stale (its holder died) and may be broken.
//
//   VZ_TRY(std::optional<CredentialLock> held, lock::acquire_blocking(data_dir, name));
//   remove_credential();      // Kimi Code waits for us meanwhile
//   // `held` ends: refresher stopped, lock directory removed
//
// `acquire_blocking` waits up to 121 attempts 500 to 1000 ms apart (89,873 ms in all) and so may
// block its thread for about 90 seconds: never call it on an io thread. The time it reads and the
// pauses it takes go through the `Pacing` it is given, so a test moves a manual clock instead of
// waiting. Errors are plain texts (the caller logs them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/core/clock.h"

namespace vevodaz::services::kimi_oauth::lock {

// Where the lock code reads the time (lock ages, touches) and how it pauses between attempts.
// Both must outlive every lock taken with them.
struct Pacing {
  const Clock* clock = &Clock::system();
  const Sleeper* sleeper = &Sleeper::system();
};

// A held lock. Ending it (its destructor) stops and joins the refresher thread, then removes the
// lock directory (errors ignored); the lock target file stays. Move-only; a moved-from lock holds
// nothing.
class CredentialLock {
 public:
  CredentialLock(CredentialLock&& other) noexcept = default;
  CredentialLock& operator=(CredentialLock&&) = delete;
  CredentialLock(const CredentialLock&) = delete;
  CredentialLock& operator=(const CredentialLock&) = delete;
  ~CredentialLock();

  // The lock directory.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<CredentialLock, std::string> hold(const std::filesystem::path& lock, const Clock& clock);
  // The stop flag, the only state shared with the refresher; the refresher waits on it between
  // touches, so a stop is seen at once.
  struct Stop {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;  // guarded by mutex
  };
  CredentialLock(std::filesystem::path path, std::shared_ptr<Stop> stop, std::thread refresher)
      : path_(std::move(path)), stop_(std::move(stop)), refresher_(std::move(refresher)) {}

  std::filesystem::path path_;
  std::shared_ptr<Stop> stop_;
  std::thread refresher_;
};

// Creates `<data_dir>/oauth` (with parents) and the lock target `<data_dir>/oauth/<name>` when
// missing (an existing target is neither truncated nor written); returns the lock directory's path
// `<data_dir>/oauth/<name>.lock`. `name` must be a valid credential name (the caller checked it).
// Error: "Cannot prepare Kimi OAuth lock: {}".
std::expected<std::filesystem::path, std::string> prepare(const std::filesystem::path& data_dir, std::string_view name);

// One attempt: creates the lock directory (true), or finds it held (false). A directory whose
// modification time is more than 5 s before `clock`'s now (or cannot be read) is stale: it is
// removed and created again (false when someone else was quicker). A time in the future is not
// stale. A new lock is touched at once. Error: "Cannot acquire Kimi OAuth lock: {}".
std::expected<bool, std::string> try_acquire(const std::filesystem::path& lock, const Clock& clock = Clock::system());

// Takes the lock of credential `name`: nothing (no lock, nothing created) when the environment
// variable "KIMI_DISABLE_OAUTH_LOCK" is exactly "1"; else `prepare`, then up to 121 attempts,
// attempt i followed, when it fails, by a pause of 500 + (97 i mod 501) ms. Errors: those of
// `prepare` and `try_acquire`, and after the last attempt's pause
// "Kimi Code is refreshing the \"{name}\" login; try again in a moment".
std::expected<std::optional<CredentialLock>, std::string> acquire_blocking(const std::filesystem::path& data_dir,
                                                                           std::string_view name,
                                                                           const Pacing& pacing = {});

// Holds the freshly created lock directory `lock`: starts the refresher, which every 100 ms calls
// `refresh`. A refresher that cannot be started releases the directory and fails with
// "Cannot acquire Kimi OAuth lock: {}".
std::expected<CredentialLock, std::string> hold(const std::filesystem::path& lock, const Clock& clock = Clock::system());

// The refresher's one step: touches `lock` when its modification time is at least 1 s before
// `clock`'s now; a time that cannot be read or lies in the future is left alone. So a held lock
// never looks older than about 1.1 s.
void refresh(const std::filesystem::path& lock, const Clock& clock);

// Sets the modification time of `path` (a directory included) to `clock`'s now; the access time
// stays. Failures are ignored.
void touch(const std::filesystem::path& path, const Clock& clock = Clock::system());

}  // namespace vevodaz::services::kimi_oauth::lock
