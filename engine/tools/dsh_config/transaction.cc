#include "engine/tools/dsh_config/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/core/config_write.h"
#include "engine/core/sync_utils.h"
#include "engine/core/unicode_text.h"
#include "engine/platform/atomic_file.h"
#include "engine/platform/process_presence.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/dsh_config/paths.h"

namespace vevodaz::dsh_config {
namespace {

std::atomic<LockClock> g_clock{nullptr};

std::chrono::system_clock::time_point now() {
  LockClock clock = g_clock.load();
  return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

bool is_conflict(const AppError& error) {
  const auto* c = error.as<AppError::Concurrency>();
  return c != nullptr && c->text == kLockConflict;
}

// The holder's process id as the lock file states it: trimmed, an optional "+", decimal digits
// that fit 32 bits. None when the file cannot be read or says something else.
std::optional<std::uint32_t> holder_of(const std::filesystem::path& lock_path) {
  auto bytes = read_bytes(lock_path);
  if (!bytes || !*bytes) return std::nullopt;
  std::string_view text = trim_unicode_whitespace(**bytes);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return pid;
}

bool holder_gone(const std::filesystem::path& lock_path) {
  auto pid = holder_of(lock_path);
  if (!pid) return false;
  return platform::process_presence(*pid) == platform::ProcessPresence::kGone;
}

// Strictly older than the stale age; an age that cannot be known (no metadata, a modification
// time in the future) is not.
bool too_old(const std::filesystem::path& lock_path) {
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return false;
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto current = now();
  if (modified > current) return false;
  return current - modified > kStaleLockAge;
}

std::atomic<LockStep> g_step{nullptr};
std::atomic<HardLink> g_link{&::link};

void step(std::string_view name) {
  if (LockStep hook = g_step.load(); hook != nullptr) hook(name);
}

std::string own_record() { return fmt::format("{}\n", ::getpid()); }

// The lock created under its own name and its record written after it: where the file system
// makes no hard links. A holder killed in between leaves an empty lock that only ages out.
Result<void> write_in_place(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(AppError::concurrency(std::string(kLockConflict)));
    return std::unexpected(AppError::io(lock_path, IoError::from_errno(errno)));
  }
  const std::string content = own_record();
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      IoError error = IoError::from_errno(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(lock_path.c_str());
      return std::unexpected(AppError::io(lock_path, error));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// Locks released in the order they were taken, on every way out.
struct LockSet {
  std::vector<FileLock> locks;
  ~LockSet() {
    for (auto& lock : locks) lock.release();
  }
};

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

Result<FileLock> FileLock::create(const std::filesystem::path& lock_path) {
  auto conflict = [] { return std::unexpected(AppError::concurrency(std::string(kLockConflict))); };
  auto in_place = [&]() -> Result<FileLock> {
    VZ_TRY_VOID(write_in_place(lock_path));
    return FileLock(lock_path);
  };
  // Held: nothing is staged.
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) == 0) return conflict();
  // What a holder killed while taking a lock left beside it: temporaries of ended processes only.
  platform::remove_orphaned_temp_files(lock_path);
  platform::AtomicFileOptions options;  // no mode: 0666 less the umask, as a lock made in place
  options.links = platform::LinkPolicy::ReplaceLink;
  options.create_parents = false;
  options.durable = false;  // a lock lost with the power is a lock nobody holds
  options.on_temp_created = [](const std::filesystem::path&) { step("staged"); };
  auto staged = platform::stage_file(lock_path, own_record(), options);
  if (!staged) {
    // A name too long to take the temporary's suffix can still be taken in place.
    if (staged.error().step == platform::FileWriteStep::CreateTemp && staged.error().code == std::errc::filename_too_long) {
      return in_place();
    }
    return std::unexpected(AppError::io(lock_path, IoError(staged.error().code)));
  }
  step("recorded");
  if (g_link.load()(staged->temp.c_str(), lock_path.c_str()) != 0) {
    const int err = errno;
    platform::discard_file(*staged);
    if (err == EEXIST) return conflict();
    if (err == EPERM || err == ENOTSUP || err == ENOSYS) return in_place();  // no hard links here
    return std::unexpected(AppError::io(lock_path, IoError::from_errno(err)));
  }
  step("placed");
  platform::discard_file(*staged);
  step("taken");
  return FileLock(lock_path);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& target) {
  if (target.has_parent_path()) VZ_TRY_VOID(config::create_parent_dirs(target.parent_path()));
  std::filesystem::path lock_path(target.native() + ".lock");
  auto lock = create(lock_path);
  if (lock || !is_conflict(lock.error())) return lock;
  bool stale = holder_gone(lock_path) || too_old(lock_path);
  if (!stale) return lock;
  if (::unlink(lock_path.c_str()) != 0) return lock;
  return create(lock_path);
}

Result<void> restore(const std::filesystem::path& path, const std::optional<std::string>& snapshot) {
  if (!snapshot) {
    // The file the write went to: a link stays, what it points to goes.
    std::error_code ec;
    std::filesystem::remove(config::resolve_symlink_target(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(AppError::io(path, IoError(ec)));
    return {};
  }
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, *snapshot, 0600, false));
  return std::move(staged).commit();
}

Result<void> edit_files_and_commit(const std::vector<std::filesystem::path>& targets, const EditFiles& edit,
                                   const DatabaseStep& database_step) {
  // 1. Locks, in ascending path order.
  std::vector<std::size_t> order(targets.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return targets[a] < targets[b]; });
  LockSet held;
  for (std::size_t i : order) {
    VZ_TRY(FileLock lock, FileLock::acquire(targets[i]));
    held.locks.push_back(std::move(lock));
  }

  // 2. Snapshots and texts.
  std::vector<std::optional<std::string>> snapshots(targets.size());
  std::vector<std::string> texts(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    VZ_TRY(auto bytes, read_bytes(targets[i]));
    if (bytes && file_exists(targets[i])) snapshots[i] = *bytes;
    if (bytes) {
      VZ_TRY(texts[i], as_text(targets[i], std::move(*bytes)));
    }
  }

  // 3. The caller's checks and edit, under the locks.
  auto planned = edit(texts);
  if (!planned) return std::unexpected(name_invalid_profile(std::move(planned).error(), targets, texts));
  const std::vector<std::string>& new_texts = *planned;

  // 4. The plan covers every target.
  if (new_texts.size() != targets.size()) {
    return std::unexpected(AppError::message(fmt::format(
        "DeepSeek Harness write plan returned {} file(s) for {} file(s); nothing was written", new_texts.size(),
        targets.size())));
  }

  // 5. Writes of the changed files, then the database step.
  std::vector<std::size_t> written;
  auto restore_written = [&]() -> Result<void> {
    std::vector<std::string> failures;
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      auto restored = restore(targets[*it], snapshots[*it]);
      if (!restored) failures.push_back(restored.error().to_string());
    }
    if (failures.empty()) return {};
    return std::unexpected(
        AppError::message("restoring DeepSeek Harness configuration failed: " + fmt::format("{}", fmt::join(failures, "; "))));
  };
  auto outcome = sync_utils::run_guarded([&]() -> Result<void> {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (new_texts[i] == texts[i]) continue;
      VZ_TRY(config::StagedWrite staged, config::stage_write(targets[i], new_texts[i], 0600, false));
      VZ_TRY_VOID(std::move(staged).commit());
      written.push_back(i);
    }
    if (database_step) return database_step();
    return {};
  });
  // 6. A fault: put the files back, then let the fault continue.
  auto result = sync_utils::resume_after_rollback(std::move(outcome), restore_written);
  if (result) return {};
  // 7. An error: put the files back and report what could not be.
  auto restored = restore_written();
  if (restored) return result;
  return std::unexpected(AppError::message(fmt::format("{}; {}", result.error().to_string(), restored.error().to_string())));
}

void set_lock_clock_for_testing(LockClock clock) { g_clock.store(clock); }

void set_lock_step_for_testing(LockStep on_step) { g_step.store(on_step); }

void set_hard_link_for_testing(HardLink link) { g_link.store(link != nullptr ? link : &::link); }

}  // namespace vevodaz::dsh_config
