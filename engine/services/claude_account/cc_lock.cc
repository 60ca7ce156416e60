#include "engine/services/claude_account/cc_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <expected>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/uuid.h"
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
// plain rmdir). Who holds one of ours is written beside the engine's other files instead: each
// taker writes one record of its own, "<digest of the lock's path>.<pid>.<token>.owner", a line
// with its pid and start mark and the device, inode and modification time of the directory it
// made. The holder of a lock is the taker whose record names the lock directory as it is now, so
// a record only ever speaks for the very directory it was written for, and a directory that
// another process re-made is nobody's of ours.
//
// A record is written once, complete, before its directory can have the lock's name, and only
// its writer removes it, or any taker once the writer has ended (then nobody can still use it).

struct Owner {
  long pid = 0;
  std::string start;  // platform::process_start_mark; "-" when unknown
  unsigned long long dev = 0, ino = 0;
  long long sec = 0;
  long nsec = 0;

  std::string line() const { return fmt::format("{} {} {} {} {} {}\n", pid, start, dev, ino, sec, nsec); }
  bool names(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && sec == st.st_mtim.tv_sec && nsec == st.st_mtim.tv_nsec;
  }
};

fs::path records_folder() { return config::get_app_config_dir() / "claude-locks"; }

// What the names of the records of `lock` start with.
std::string record_prefix(const fs::path& lock) { return live::sha256_hex(lock.native()) + "."; }

constexpr std::string_view kRecordSuffix = ".owner";

// A name no other taker holds, now or later: a pid given again to a later process comes with
// another token.
std::string new_token() {
  std::string token;
  for (char c : new_uuid_v4()) {
    if (c != '-') token += c;
    if (token.size() == 16) break;
  }
  return token;
}

std::optional<Owner> parse_owner(const std::string& text) {
  std::istringstream in(text);
  Owner o;
  if (!(in >> o.pid >> o.start >> o.dev >> o.ino >> o.sec >> o.nsec) || o.pid <= 0) return std::nullopt;
  return o;
}

// This process's start mark, read once per process (a forked child reads its own).
std::string own_start_mark() {
  static std::mutex mutex;
  static pid_t read_for = 0;
  static std::string mark;
  std::lock_guard lock(mutex);
  if (read_for != ::getpid()) {
    mark = platform::process_start_mark(::getpid()).value_or("-");
    read_for = ::getpid();
  }
  return mark;
}

// Whether the process `pid` of start mark `start` ("-": unknown) has ended: it is gone or a
// zombie, its id now names a later process, or it names this process's id from before (a start
// mark other than ours).
bool ended(long pid, const std::string& start) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  if (pid == ::getpid()) return start != "-" && start != own_start_mark();
  if (platform::process_has_ended(static_cast<pid_t>(pid))) return true;
  if (start == "-") return false;
  const auto now = platform::process_start_mark(static_cast<pid_t>(pid));
  return now && *now != start;  // the id was given again
}

// The pid in a name "<prefix><pid>.<token><suffix>"; none for any other name.
std::optional<long> name_pid(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dot, pid);
  if (ec != std::errc() || end != name.data() + dot || pid <= 0) return std::nullopt;
  for (char c : name.substr(dot + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return pid;
}

void warn_unrecorded(const fs::path& lock, const std::string& why) {
  logger()->warn("[ClaudeAccount] 记不下锁的持有者，锁只能按过期处理: {}: {}", path_display(lock), why);
}

struct Written {
  fs::path file;  // empty when nothing was written
  Owner owner;    // what it says
};

// Writes this process's record of the directory `dir`, made to become the lock `lock`, under a
// new name of its own. `file` empty when it cannot be written: that only costs the quick take-over after
// a crash, the lock then ages out like any other.
Written write_record(const fs::path& lock, const fs::path& dir, const LockWait& wait) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  const fs::path folder = records_folder();
  const Owner me{::getpid(), own_start_mark(), st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  const fs::path record =
      folder / fmt::format("{}{}.{}{}", record_prefix(lock), ::getpid(), new_token(), kRecordSuffix);
  int fd = -1;
  std::string failed;
  // Another taker may remove the folder once it is empty, before or while we make it ours or
  // between that and our record going in: then it is made again.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    if (auto made = create_private_dir(folder); !made) {
      failed = made.error().to_string();
      continue;
    }
    fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    const int err = errno;
    failed = std::error_code(err, std::generic_category()).message();
    if (err != ENOENT) break;
  }
  if (fd < 0) {
    warn_unrecorded(lock, failed);
    return {};
  }
  if (wait.on_step) wait.on_step("recording");
  const bool written = platform::write_all(fd, me.line());
  const int saved = errno;
  ::close(fd);
  if (!written) {
    ::unlink(record.c_str());
    warn_unrecorded(lock, std::error_code(saved, std::generic_category()).message());
    return {};
  }
  return Written{record, me};
}

// Removes the folder of the records once it holds none, so that a taker that ends leaves nothing
// behind (a record in it keeps it; a taker about to write one makes it again).
void drop_records_folder_if_empty() { ::rmdir(records_folder().c_str()); }

// A record of `lock` as found in the folder.
struct Found {
  fs::path file;
  Owner owner;
};

// Looks through the records of `lock`: removes those of ended takers that do not name the lock
// directory `now` (a directory they were staging, or one that has since been released or broken),
// and returns the one that names it, if any. `now` absent: the lock is free, every record of an
// ended taker goes.
std::optional<Found> look_through_records(const fs::path& lock, const std::optional<struct stat>& now) {
  const fs::path folder = records_folder();
  const std::string prefix = record_prefix(lock);
  std::optional<Found> holder;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const auto pid = name_pid(name, prefix, kRecordSuffix);
    if (!pid) continue;
    auto text = platform::read_file_if_present(it->path());
    if (!text || !*text) continue;  // gone meanwhile, or unreadable: not ours to judge
    const auto owner = parse_owner(**text);
    if (owner && now && owner->names(*now)) {
      if (!holder) holder = Found{it->path(), *owner};
      continue;
    }
    // Unfinished (its writer stopped mid-way) or about another directory: it speaks for no lock,
    // and once its writer has ended nobody will ever use it.
    const bool writer_ended = owner ? ended(owner->pid, owner->start) : ended(*pid, "-");
    if (writer_ended) ::unlink(it->path().c_str());
  }
  return holder;
}

// Takes the directory of an ended holder of ours away, as long as it is still the one examined,
// and that holder's record with it. `holder` is set to the pid of a live holder of ours.
bool take_over(const fs::path& path, std::optional<long>& holder) {
  holder.reset();
  const auto st = status_of(path);
  if (!st) return false;
  const auto found = look_through_records(path, st);
  if (!found) return false;  // Claude Code's, or ours broken and re-made
  if (!ended(found->owner.pid, found->owner.start)) {
    holder = found->owner.pid;
    return false;
  }
  const auto again = status_of(path);
  if (!again || !found->owner.names(*again)) return false;
  if (::rmdir(path.c_str()) != 0) return false;
  ::unlink(found->file.c_str());
  logger()->info("[ClaudeAccount] 接管已退出的 Vevodaz 进程留下的锁: {}", path_display(path));
  return true;
}

// ---- Taking a free lock ----
//
// The directory is made under a staging name beside the lock and the taker's own record of it
// written; the directory is then renamed to the lock's name without replacing anything there. A
// taker stopped or killed at any point leaves either no lock (and a staging directory and a
// record that speaks for nothing, both removed by the next acquire once it has ended) or a lock
// with its record, which the next acquire takes over at once once it has ended. Two takers at once
// never touch each other's names: the one whose rename comes first holds the lock, and the other
// removes what it made and waits.

constexpr std::string_view kStageInfix = ".vzstage.";

// Makes a staging directory of this taker's own beside `lock`; none, with errno set, when the
// folder refuses.
std::optional<fs::path> make_stage(const fs::path& lock) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path stage = lock.parent_path() /
                     fmt::format("{}{}{}.{}", lock.filename().native(), kStageInfix, ::getpid(), new_token());
    if (::mkdir(stage.c_str(), 0777) == 0) return stage;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Removes the staging directories of `lock` that ended processes left (a staging directory is
// empty: rmdir never removes anything else).
void sweep_stages(const fs::path& lock) {
  const fs::path folder = lock.parent_path();
  const std::string prefix = lock.filename().native() + std::string(kStageInfix);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = name_pid(it->path().filename().native(), prefix, "");
    if (!pid || *pid == ::getpid() || !ended(*pid, "-")) continue;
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
  fs::path record;  // empty when no record could be written
};

// The lock taken where renaming without replacing is not supported: the directory made in place,
// its record after it (a holder killed between the two leaves a lock that ages out).
std::expected<Taken, int> take_in_place(const fs::path& path, const LockWait& wait) {
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(errno);
  Taken taken{modification_time(path), write_record(path, path, wait).file};
  step(wait, "placed");
  return taken;
}

// Takes the lock at `path` when it is free; the errno otherwise (EEXIST: somebody holds it).
std::expected<Taken, int> take_free(const fs::path& path, const LockWait& wait) {
  struct stat st {};
  // Held: no staging, and no record written.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(EEXIST);
  const auto stage = make_stage(path);
  if (!stage) return std::unexpected(errno);
  step(wait, "staged");
  Written record = write_record(path, *stage, wait);
  step(wait, "recorded");
  if (g_rename.load()(stage->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::rmdir(stage->c_str());
    if (!record.file.empty()) ::unlink(record.file.c_str());
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return take_in_place(path, wait);
    return std::unexpected(err == ENOTEMPTY ? EEXIST : err);
  }
  step(wait, "placed");
  Taken taken{modification_time(path), std::move(record.file)};
  // A rename keeps the directory's times; should a file system not, a record of the directory as
  // it is now takes the place of the first.
  if (!taken.record.empty()) {
    const auto now = status_of(path);
    if (now && !record.owner.names(*now)) {
      fs::path again = write_record(path, path, wait).file;
      ::unlink(taken.record.c_str());
      taken.record = std::move(again);
    }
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
  look_through_records(path, status_of(path));
  while (true) {
    auto taken = take_free(path, wait);
    if (taken) {
      CcLock lock(path, taken->modified);
      lock.record_ = std::move(taken->record);
      return lock;
    }
    const int err = taken.error();
    if (err == EEXIST) {
      if (take_over(path, our_holder)) continue;
      if (break_if_stale(path, timing.stale_after, *wait.clock)) continue;
    } else if (err == ENOENT) {
      const fs::path parent = path.parent_path();
      if (parent.empty() || parent == path) return std::unexpected(AppError::io(path, IoError::from_errno(err)));
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        drop_records_folder_if_empty();
        return std::unexpected(AppError::io(parent, ec));
      }
      if (!std::exchange(parents_repaired, true)) continue;
    } else {
      drop_records_folder_if_empty();
      return std::unexpected(AppError::io(path, IoError::from_errno(err)));
    }
    if (wait.clock->steady_now() - started >= timing.budget) {
      drop_records_folder_if_empty();
      return std::unexpected(lock_busy_error(path, our_holder));
    }
    wait.sleeper->sleep_for(kLockRetryPause);
  }
}

CcLock::CcLock(CcLock&& other) noexcept
    : path_(std::move(other.path_)),
      modified_(other.modified_),
      record_(std::move(other.record_)),
      held_(std::exchange(other.held_, false)) {}

bool CcLock::still_ours() const {
  if (!held_) return false;
  const auto now = modification_time(path_);
  return now && modified_ && same_time(*now, *modified_);
}

CcLock::~CcLock() {
  if (!held_) return;
  const bool ours = still_ours();
  // The directory goes before its record: a holder killed between the two leaves a record that
  // speaks for nothing, never a lock of ours without its record.
  if (ours) ::rmdir(path_.c_str());
  if (!record_.empty()) ::unlink(record_.c_str());
  drop_records_folder_if_empty();
  if (!ours) logger()->warn("[ClaudeAccount] 锁已被别人接管，不删除: {}", path_display(path_));
}

}  // namespace vevodaz::services::claude_account
