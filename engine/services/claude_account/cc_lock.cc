#include "engine/services/claude_account/cc_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <expected>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/log.h"
#include "engine/live/engine.h"
#include "engine/platform/atomic_file.h"
#include "engine/platform/process_presence.h"
#include "engine/platform/read_file.h"
#include "engine/services/claude_account/registry.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("services::claude_account"); }

std::optional<struct stat> status_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<timespec> modification_time(const fs::path& path) {
  auto st = status_of(path);
  if (!st) return std::nullopt;
  return st->st_mtim;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::system_clock::time_point as_time_point(const timespec& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Breaks a holder's directory older than `stale_after`; true when it was removed.
bool break_if_stale(const fs::path& path, std::chrono::nanoseconds stale_after, const Clock& clock) {
  const auto first = modification_time(path);
  if (!first) return false;  // unreadable: treated as fresh
  const auto age = clock.utc_now() - as_time_point(*first);
  if (age <= stale_after) return false;  // fresh, or stamped in the future
  // The holder may have renewed it since: only the directory as read is broken.
  const auto again = modification_time(path);
  if (!again || !same_time(*again, *first)) return false;
  return ::rmdir(path.c_str()) == 0;
}

// ---- Owner records of the lock directories this engine creates ----
//
// The directories themselves stay empty, as Claude Code makes them (it removes a lock with a
// plain rmdir). Who holds one of ours is written beside the engine's other files instead, one
// line per lock: the holder's pid and start mark, and the directory's device, inode and
// modification time, so a record only ever speaks for the very directory it was written for.

struct Owner {
  long pid = 0;
  std::string start;  // platform::process_start_mark; "-" when unknown
  unsigned long long dev = 0, ino = 0;
  long long sec = 0;
  long nsec = 0;
  std::string text;  // the record as read; empty for one not read from a file

  std::string line() const { return fmt::format("{} {} {} {} {} {}\n", pid, start, dev, ino, sec, nsec); }
  bool names(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && sec == st.st_mtim.tv_sec && nsec == st.st_mtim.tv_nsec;
  }
};

fs::path owner_record(const fs::path& lock) {
  return config::get_app_config_dir() / "claude-locks" / (live::sha256_hex(lock.native()) + ".owner");
}

std::optional<Owner> read_owner(const fs::path& lock) {
  auto text = platform::read_file_if_present(owner_record(lock));
  if (!text || !*text) return std::nullopt;
  std::istringstream in(**text);
  Owner o;
  if (!(in >> o.pid >> o.start >> o.dev >> o.ino >> o.sec >> o.nsec) || o.pid <= 0) return std::nullopt;
  o.text = std::move(**text);
  return o;
}

std::string own_start_mark() { return platform::process_start_mark(::getpid()).value_or("-"); }

// Whether the process a record names has ended: it is gone, its id now names a later process, or
// it names this process's id from before (a start mark other than ours). `holder` is set to the
// pid of a process that still runs.
bool owner_ended(const Owner& owner, std::optional<long>& holder) {
  holder.reset();
  if (owner.pid == ::getpid()) {
    if (owner.start == own_start_mark()) {
      holder = owner.pid;  // this process
      return false;
    }
    return true;
  }
  if (platform::process_presence(static_cast<std::uint32_t>(owner.pid)) == platform::ProcessPresence::kGone) {
    return true;
  }
  const auto now = platform::process_start_mark(static_cast<pid_t>(owner.pid));
  if (owner.start != "-" && now && *now != owner.start) return true;  // the id was given again
  holder = owner.pid;
  return false;
}

void warn_unrecorded(const fs::path& lock) {
  logger()->warn("[ClaudeAccount] 记不下锁的持有者，锁只能按过期处理: {}", path_display(lock));
}

// An owner record complete in a temporary file of this taker's own beside the record's name.
struct StagedRecord {
  platform::StagedFile file;
  Owner owner;
};

// Writes the record of the directory `dir` (this process holding it) into a new temporary file
// beside the record of `lock`; the record itself, whoever wrote it, is not touched. Temporaries a
// holder killed while writing its record left are removed first. None when it cannot be written:
// that only costs the quick take-over after a crash, the lock then ages out like any other.
std::optional<StagedRecord> stage_record(const fs::path& lock, const fs::path& dir, const LockWait& wait) {
  const auto st = status_of(dir);
  if (!st) return std::nullopt;
  const Owner me{::getpid(), own_start_mark(), st->st_dev, st->st_ino, st->st_mtim.tv_sec, st->st_mtim.tv_nsec};
  const fs::path record = owner_record(lock);
  if (auto made = create_private_dir(record.parent_path()); !made) {
    logger()->warn("[ClaudeAccount] 记不下锁的持有者，锁只能按过期处理: {}: {}", path_display(lock), made.error().to_string());
    return std::nullopt;
  }
  platform::remove_orphaned_temp_files(record);
  platform::AtomicFileOptions options;
  options.mode = 0600;
  options.create_parents = false;
  options.durable = false;  // a record lost with the power only leaves the lock to age out
  options.on_temp_created = [&wait](const fs::path&) {
    if (wait.on_step) wait.on_step("recording");
  };
  auto staged = platform::stage_file(record, me.line(), options);
  if (!staged) {
    warn_unrecorded(lock);
    return std::nullopt;
  }
  return StagedRecord{std::move(*staged), me};
}

// Gives the staged record the record's name only where there is none: 0 when it has it, the
// errno otherwise (EEXIST: a record is there).
int publish_record(const StagedRecord& staged) {
  return ::link(staged.file.temp.c_str(), staged.file.target.c_str()) == 0 ? 0 : errno;
}

// Gives the staged record the record's name, replacing what is there: only for a holder of the
// lock, for whom a record already there speaks for a directory that is no longer the lock.
std::string replace_record(const fs::path& lock, const StagedRecord& staged) {
  platform::AtomicFileOptions options;
  options.durable = false;
  if (auto r = platform::commit_file(staged.file, options); !r) {
    platform::discard_file(staged.file);
    warn_unrecorded(lock);
    return {};
  }
  return staged.owner.line();
}

// Writes the record of the lock directory this process now holds at `lock`.
std::string record_holder(const fs::path& lock, const LockWait& wait) {
  auto staged = stage_record(lock, lock, wait);
  return staged ? replace_record(lock, *staged) : std::string();
}

// Removes the folder of the records once it holds none (a holder's record in it keeps it).
void drop_empty_records_folder(const fs::path& record) { ::rmdir(record.parent_path().c_str()); }

// Removes the record when it is still the one `line` is: a taker never removes a record it did
// not write (or, taking over, did not read).
void forget_owner(const fs::path& lock, const std::string& line) {
  const fs::path record = owner_record(lock);
  auto text = platform::read_file_if_present(record);
  if (text && *text && **text == line) ::unlink(record.c_str());
  drop_empty_records_folder(record);
}

// Whether the lock directory at `path` is one of ours whose holder has ended: a record that names
// this very directory, of a process that is gone (or whose id now belongs to another process).
// `holder` is set to the pid of a live holder of ours; `record` to the record read.
bool held_by_ended_owner(const fs::path& path, std::optional<long>& holder, std::string* record = nullptr) {
  holder.reset();
  const auto st = status_of(path);
  if (!st) return false;
  const auto owner = read_owner(path);
  if (!owner || !owner->names(*st)) return false;  // Claude Code's, or ours broken and re-made
  if (record != nullptr) *record = owner->text;
  return owner_ended(*owner, holder);
}

// Takes the directory of an ended holder of ours away, as long as it is still the one examined,
// and its record with it unless another taker has written its own since.
bool take_over(const fs::path& path) {
  std::optional<long> holder;
  std::string record;
  if (!held_by_ended_owner(path, holder, &record)) return false;
  if (::rmdir(path.c_str()) != 0) return false;
  forget_owner(path, record);
  logger()->info("[ClaudeAccount] 接管已退出的 Vevodaz 进程留下的锁: {}", path_display(path));
  return true;
}

// ---- Taking a free lock ----
//
// The directory is made under a staging name beside the lock and its owner record written into a
// temporary file of the taker's own, which is linked to the record's name (a link never replaces
// anything); the directory is then renamed to the lock's name, again without replacing anything
// there. A holder killed at any point leaves either no lock (and a staging directory and a record
// of an ended process, both dealt with by the next acquire) or a lock with its record, which the
// next acquire takes over at once.
//
// Two takers of ours at once: the record's name goes to one; the other finds it held by a
// process that runs and steps back before its rename, so it never writes over the record nor
// removes it. A record there of an ended process (one killed before its rename) is left to the
// taker that wins the lock, which replaces it then: for that holder the lock exists for a moment
// without its record, so only a second kill in that moment costs the quick take-over.

constexpr std::string_view kStageInfix = ".vzstage.";

fs::path stage_path(const fs::path& lock) {
  static std::atomic<std::uint64_t> counter{0};
  return lock.parent_path() / fmt::format("{}{}{}.{}", lock.filename().native(), kStageInfix, ::getpid(),
                                          counter.fetch_add(1, std::memory_order_relaxed));
}

// The process id in a staging name of the lock named `lock_name`; none for any other name.
std::optional<pid_t> stage_pid(std::string_view entry, std::string_view lock_name) {
  if (!entry.starts_with(lock_name)) return std::nullopt;
  entry.remove_prefix(lock_name.size());
  if (!entry.starts_with(kStageInfix)) return std::nullopt;
  entry.remove_prefix(kStageInfix.size());
  const auto dot = entry.find('.');
  if (dot == std::string_view::npos || dot + 1 == entry.size()) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(entry.data(), entry.data() + dot, pid);
  if (ec != std::errc() || end != entry.data() + dot || pid <= 0) return std::nullopt;
  for (char c : entry.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Removes the staging directories of `lock` that ended processes left (a staging directory is
// empty: rmdir never removes anything else).
void sweep_stages(const fs::path& lock) {
  const fs::path folder = lock.parent_path();
  const std::string name = lock.filename().native();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = stage_pid(it->path().filename().native(), name);
    if (!pid || *pid == ::getpid()) continue;
    if (platform::process_presence(static_cast<std::uint32_t>(*pid)) != platform::ProcessPresence::kGone) continue;
    if (::rmdir(it->path().c_str()) == 0) {
      logger()->info("[ClaudeAccount] 清掉已退出的 Vevodaz 进程留下的锁草稿: {}", path_display(it->path()));
    }
  }
}

void step(const LockWait& wait, std::string_view name) {
  if (wait.on_step) wait.on_step(name);
}

int system_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

std::atomic<RenameNoReplace> g_rename{&system_rename_noreplace};

struct Taken {
  std::optional<timespec> modified;
  std::string owner_line;  // empty when no record could be written
};

// The lock taken the old way, where renaming without replacing is not supported: the directory
// first, its record after it.
Taken take_in_two_steps(const fs::path& path, const LockWait& wait, std::optional<int>& err) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    err = errno;
    return {};
  }
  Taken taken{modification_time(path), {}};
  taken.owner_line = record_holder(path, wait);
  return taken;
}

// Takes the lock at `path` when it is free; the errno otherwise (EEXIST: somebody holds it, or
// another taker of ours, whose pid is then set in `taker`, is taking it).
std::expected<Taken, int> take_free(const fs::path& path, const LockWait& wait, std::optional<long>& taker) {
  taker.reset();
  struct stat st {};
  // Held: no staging, and no record written.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(EEXIST);
  const fs::path stage = stage_path(path);
  if (::mkdir(stage.c_str(), 0777) != 0) return std::unexpected(errno);
  step(wait, "staged");
  auto record = stage_record(path, stage, wait);
  bool published = false;
  if (record) {
    const int err = publish_record(*record);
    published = err == 0;
    if (err == EEXIST) {
      const auto other = read_owner(path);
      if (other && !owner_ended(*other, taker)) {  // another taker of ours, or a holder
        platform::discard_file(record->file);
        ::rmdir(stage.c_str());
        return std::unexpected(EEXIST);
      }
    }
  }
  step(wait, "recorded");
  if (g_rename.load()(stage.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::rmdir(stage.c_str());
    if (record) {
      platform::discard_file(record->file);
      if (published) forget_owner(path, record->owner.line());
    }
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      std::optional<int> failed;
      Taken taken = take_in_two_steps(path, wait, failed);
      if (failed) return std::unexpected(*failed);
      step(wait, "placed");
      return taken;
    }
    return std::unexpected(err == ENOTEMPTY ? EEXIST : err);
  }
  step(wait, "placed");
  Taken taken{modification_time(path), {}};
  if (record) {
    if (published) {
      platform::discard_file(record->file);  // the record keeps its own name
      taken.owner_line = record->owner.line();
    } else {
      taken.owner_line = replace_record(path, *record);
    }
  }
  // A rename keeps the directory's times; should a file system not, the record is written again
  // for the directory as it is now.
  if (!taken.owner_line.empty()) {
    const auto now = status_of(path);
    if (now && !record->owner.names(*now)) taken.owner_line = record_holder(path, wait);
  }
  return taken;
}

}  // namespace

void set_rename_noreplace_for_testing(RenameNoReplace rename) {
  g_rename.store(rename != nullptr ? rename : &system_rename_noreplace);
}

AppError lock_busy_error(const fs::path& lock, std::optional<long> our_holder) {
  if (our_holder) {
    return AppError::localized(
        "claude.snapshot.lock_busy",
        fmt::format("另一个 Vevodaz 进程（pid {}）正在切换 Claude 登录，请稍后再切换（占用中的锁: {}）", *our_holder,
                    path_display(lock)),
        fmt::format("Another Vevodaz process (pid {}) is switching the Claude sign-in right now. Try switching again "
                    "in a moment. (Lock in use: {})",
                    *our_holder, path_display(lock)));
  }
  return AppError::localized(
      "claude.snapshot.lock_busy",
      fmt::format("Claude Code 正在使用登录信息（刷新或登录中），请稍后再切换（占用中的锁: {}）", path_display(lock)),
      fmt::format("Claude Code is using its sign-in right now (refreshing or signing in). Try switching again in a "
                  "moment. (Lock in use: {})",
                  path_display(lock)));
}

Result<CcLock> CcLock::acquire(const fs::path& path, LockTiming timing, const LockWait& wait) {
  const auto started = wait.clock->steady_now();
  bool parents_repaired = false;
  std::optional<long> our_holder;
  sweep_stages(path);
  while (true) {
    std::optional<long> taker;
    auto taken = take_free(path, wait, taker);
    if (taken) {
      CcLock lock(path, taken->modified);
      lock.owner_line_ = std::move(taken->owner_line);
      return lock;
    }
    const int err = taken.error();
    if (err == EEXIST) {
      if (take_over(path)) continue;
      if (break_if_stale(path, timing.stale_after, *wait.clock)) continue;
      held_by_ended_owner(path, our_holder);
      if (!our_holder) our_holder = taker;
    } else if (err == ENOENT) {
      const fs::path parent = path.parent_path();
      if (parent.empty() || parent == path) return std::unexpected(AppError::io(path, IoError::from_errno(err)));
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(AppError::io(parent, ec));
      if (!std::exchange(parents_repaired, true)) continue;
    } else {
      return std::unexpected(AppError::io(path, IoError::from_errno(err)));
    }
    if (wait.clock->steady_now() - started >= timing.budget) {
      return std::unexpected(lock_busy_error(path, our_holder));
    }
    wait.sleeper->sleep_for(kLockRetryPause);
  }
}

CcLock::CcLock(CcLock&& other) noexcept
    : path_(std::move(other.path_)),
      modified_(other.modified_),
      owner_line_(std::move(other.owner_line_)),
      held_(std::exchange(other.held_, false)) {}

CcLock::~CcLock() {
  if (!held_) return;
  const auto now = modification_time(path_);
  if (now && modified_ && same_time(*now, *modified_)) {
    ::rmdir(path_.c_str());
    if (!owner_line_.empty()) forget_owner(path_, owner_line_);
    return;
  }
  if (!owner_line_.empty()) forget_owner(path_, owner_line_);
  logger()->warn("[ClaudeAccount] 锁已被别人接管，不删除: {}", path_display(path_));
}

}  // namespace vevodaz::services::claude_account
