#include "engine/services/kimi_oauth/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace vevodaz::services::kimi_oauth::lock {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr auto kStaleAfter = std::chrono::seconds(5);
constexpr auto kRefreshEvery = milliseconds(100);
constexpr auto kTouchAfter = std::chrono::seconds(1);
constexpr int kAttempts = 121;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string acquire_error(const std::string& reason) { return fmt::format("Cannot acquire Kimi OAuth lock: {}", reason); }

// The directory's modification time, or none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modified(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool is_stale(const fs::path& lock, const Clock& clock) {
  const auto mtime = modified(lock);
  if (!mtime) return true;
  const auto now = clock.utc_now();
  if (*mtime > now) return false;
  return now - *mtime > kStaleAfter;
}

}  // namespace

CredentialLock::~CredentialLock() {
  if (!stop_) return;
  {
    std::lock_guard guard(stop_->mutex);
    stop_->requested = true;
  }
  stop_->changed.notify_all();
  if (refresher_.joinable()) refresher_.join();
  ::rmdir(path_.c_str());
}

std::expected<std::filesystem::path, std::string> prepare(const std::filesystem::path& data_dir, std::string_view name) {
  const fs::path dir = data_dir / "oauth";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Cannot prepare Kimi OAuth lock: {}", ec.message()));
  const fs::path target = dir / std::string(name);
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("Cannot prepare Kimi OAuth lock: {}", errno_text(errno)));
  ::close(fd);
  fs::path lock = target;
  lock += ".lock";
  return lock;
}

std::expected<bool, std::string> try_acquire(const std::filesystem::path& lock, const Clock& clock) {
  if (::mkdir(lock.c_str(), 0777) == 0) {
    touch(lock, clock);
    return true;
  }
  if (errno != EEXIST) return std::unexpected(acquire_error(errno_text(errno)));
  if (!is_stale(lock, clock)) return false;
  ::rmdir(lock.c_str());
  if (::mkdir(lock.c_str(), 0777) == 0) {
    touch(lock, clock);
    return true;
  }
  if (errno == EEXIST) return false;
  return std::unexpected(acquire_error(errno_text(errno)));
}

std::expected<std::optional<CredentialLock>, std::string> acquire_blocking(const std::filesystem::path& data_dir,
                                                                           std::string_view name,
                                                                           const Pacing& pacing) {
  const char* disabled = std::getenv("KIMI_DISABLE_OAUTH_LOCK");
  if (disabled != nullptr && std::strcmp(disabled, "1") == 0) return std::optional<CredentialLock>();
  auto lock = prepare(data_dir, name);
  if (!lock) return std::unexpected(std::move(lock).error());
  for (int i = 0; i < kAttempts; ++i) {
    auto taken = try_acquire(*lock, *pacing.clock);
    if (!taken) return std::unexpected(std::move(taken).error());
    if (*taken) {
      auto held = hold(*lock, *pacing.clock);
      if (!held) return std::unexpected(std::move(held).error());
      return std::optional<CredentialLock>(std::move(*held));
    }
    pacing.sleeper->sleep_for(milliseconds(500 + (97 * i) % 501));
  }
  return std::unexpected(fmt::format("Kimi Code is refreshing the \"{}\" login; try again in a moment", name));
}

std::expected<CredentialLock, std::string> hold(const std::filesystem::path& lock, const Clock& clock) {
  auto stop = std::make_shared<CredentialLock::Stop>();
  std::thread refresher;
  try {
    refresher = std::thread([path = lock, stop, &clock] {
      for (;;) {
        std::unique_lock wait(stop->mutex);
        if (stop->changed.wait_for(wait, kRefreshEvery, [&] { return stop->requested; })) return;
        wait.unlock();
        refresh(path, clock);
      }
    });
  } catch (const std::system_error& e) {
    ::rmdir(lock.c_str());
    return std::unexpected(acquire_error(e.what()));
  }
  return CredentialLock(lock, std::move(stop), std::move(refresher));
}

void refresh(const std::filesystem::path& lock, const Clock& clock) {
  const auto mtime = modified(lock);
  if (!mtime) return;
  const auto now = clock.utc_now();
  if (*mtime > now || now - *mtime < kTouchAfter) return;
  touch(lock, clock);
}

void touch(const std::filesystem::path& path, const Clock& clock) {
  const auto since_epoch = clock.utc_now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(secs.count()),
       static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count())}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace vevodaz::services::kimi_oauth::lock
