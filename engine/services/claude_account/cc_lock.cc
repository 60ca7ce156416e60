#include "engine/services/claude_account/cc_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <expected>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/digest.h"
#include "engine/core/log.h"
#include "engine/core/uuid.h"
#include "engine/platform/atomic_file.h"
#include "engine/platform/process_presence.h"
#include "engine/services/claude_account/registry.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("services::claude_account"); }

// One directory as a record names it, and a rename keeps all three. A directory removed and made
// again under the same name is told apart by its inode or its modification time; only one made on
// the same inode within one tick of the file system's clock is not, nor could anything stat shows.
struct DirId {
  unsigned long long dev = 0, ino = 0;
  long long sec = 0;
  long nsec = 0;

  static DirId of(const struct stat& st) {
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec)};
  }
  timespec modified() const { return {static_cast<time_t>(sec), nsec}; }
  friend bool operator==(const DirId&, const DirId&) = default;
};

// What has the name `path` now; none when nothing does or it cannot be read.
std::optional<DirId> id_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DirId::of(st);
}

std::chrono::system_clock::time_point as_time_point(const DirId& dir) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(dir.sec) + std::chrono::nanoseconds(dir.nsec)));
}

// ---- Owner records of the lock directories this engine creates ----
//
// The directories themselves stay empty, as Claude Code makes them (it removes a lock with a
// plain rmdir). Who holds one of ours is written beside the engine's other files instead: each
// taker writes one record of its own, "<digest of the lock's path>.<pid>.<token>.owner", one line
// with its pid and start mark, the device, inode and modification time of the directory it made,
// and its pid and time namespaces. The holder of a lock is the taker whose record names the lock
// directory as it is now, so a record only ever speaks for the very directory it was written for,
// and a directory that another process re-made is nobody's of ours.
//
// A record is written once, complete, before its directory can have the lock's name, and only
// its writer removes it, or any taker once the writer has ended (then nobody can still use it).
// Earlier versions wrote the same line without the namespaces: such a record is read, and its
// writer's namespaces are unknown.

// A field a record holds when its writer could not tell it.
constexpr std::string_view kUnknown = "-";

struct Owner {
  long pid = 0;
  std::string start{kUnknown};       // platform::process_start_mark
  DirId dir;                         // the directory it was written for
  std::string namespaces{kUnknown};  // platform::own_namespaces of its writer

  std::string line() const {
    return fmt::format("{} {} {} {} {} {} {}\n", pid, start, dir.dev, dir.ino, dir.sec, dir.nsec, namespaces);
  }
};

// A record as found in the folder, or as written.
struct Record {
  fs::path file;
  Owner owner;  // what it says
};

// A record is one short line: anything longer, or not one line, is no record of ours.
constexpr std::size_t kMaxRecordBytes = 512;

fs::path records_folder() { return config::get_app_config_dir() / "claude-locks"; }

// What the names of the records of `lock` start with: the hex SHA-256 of its path, as every
// earlier version of this engine named them, so their records stay recognised.
std::string record_prefix(const fs::path& lock) { return sha256_hex(lock.native()) + "."; }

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

// The record in `text`: one line "<pid> <start> <dev> <ino> <sec> <nsec> [<namespaces>]\n".
std::optional<Owner> parse_owner(std::string_view text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return std::nullopt;
  std::istringstream in{std::string(text)};
  Owner o;
  if (!(in >> o.pid >> o.start >> o.dir.dev >> o.dir.ino >> o.dir.sec >> o.dir.nsec) || o.pid <= 0) {
    return std::nullopt;
  }
  std::string namespaces, rest;
  if (in >> namespaces) o.namespaces = std::move(namespaces);  // older records end before it
  if (in >> rest) return std::nullopt;                          // more than a record says
  return o;
}

// The text of the record file `path`: none when it is gone or cannot be read (not ours to judge);
// empty when something else has its name (a link, a FIFO, a device, a directory, a file longer
// than a record), which is read without blocking and never followed.
std::optional<std::string> read_record(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::string();  // a symbolic link
    return std::nullopt;
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[kMaxRecordBytes + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got <= kMaxRecordBytes) text.assign(buf, got);
  }
  ::close(fd);
  return text;
}

// This process's start mark, read until a read succeeds, then kept (a forked child reads its own).
// None while it cannot be read: a record then says so, and its pid is judged by presence alone.
std::optional<std::string> own_start_mark() {
  static std::mutex mutex;
  static pid_t read_for = 0;
  static std::string mark;
  std::lock_guard lock(mutex);
  if (read_for != ::getpid()) {
    auto now = platform::process_start_mark(::getpid());
    if (!now) return std::nullopt;
    mark = std::move(*now);
    read_for = ::getpid();
  }
  return mark;
}

// Whether the process `pid` of start mark `start` (kUnknown: unknown), read in this process's
// namespaces, has ended: it is gone or a zombie, its id now names a later process, or it names
// this process's id from before (a start mark other than ours).
bool pid_ended(long pid, const std::string& start) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  if (pid == ::getpid()) {
    const auto own = own_start_mark();
    return start != kUnknown && own && start != *own;
  }
  if (platform::process_has_ended(static_cast<pid_t>(pid))) return true;
  if (start == kUnknown) return false;
  const auto now = platform::process_start_mark(static_cast<pid_t>(pid));
  return now && *now != start;  // the id was given again
}

std::atomic<OwnNamespaces> g_own_namespaces{&platform::own_namespaces};

// This process's pid and time namespaces, as its records say them; kUnknown when unreadable.
std::string own_namespaces() { return g_own_namespaces.load()().value_or(std::string(kUnknown)); }

// Whether `owner`'s pid names the same process here as where it was written: both sides know
// their pid and time namespaces, and they are the same. Elsewhere a pid and its start ticks mean
// another process, or none.
bool same_namespaces(const Owner& owner) {
  if (owner.namespaces == kUnknown) return false;
  const std::string ours = own_namespaces();
  return ours != kUnknown && ours == owner.namespaces;
}

// Whether the writer of `owner` is known to have ended.
bool writer_ended(const Owner& owner) { return same_namespaces(owner) && pid_ended(owner.pid, owner.start); }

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

// Writes this process's record of the directory `dir`, made to become the lock `lock`, under a
// new name of its own. None when it cannot be written: that only costs the quick take-over after
// a crash, the lock then ages out like any other.
std::optional<Record> write_record(const fs::path& lock, const DirId& dir, const LockWait& wait) {
  const fs::path folder = records_folder();
  const Owner me{::getpid(), own_start_mark().value_or(std::string(kUnknown)), dir, own_namespaces()};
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
    return std::nullopt;
  }
  if (wait.on_step) wait.on_step("recording");
  const bool written = platform::write_all(fd, me.line());
  const int saved = errno;
  ::close(fd);
  if (!written) {
    ::unlink(record.c_str());
    warn_unrecorded(lock, std::error_code(saved, std::generic_category()).message());
    return std::nullopt;
  }
  return Record{record, me};
}

// Removes the folder of the records once it holds none, so that a taker that ends leaves nothing
// behind (a record in it keeps it; a taker about to write one makes it again).
void drop_records_folder_if_empty() { ::rmdir(records_folder().c_str()); }

// Looks through the records of `lock`: removes those of ended takers that do not name the lock
// directory `now` (a directory they were staging, or one that has since been released or broken),
// and returns the one that names it, if any. `now` absent: the lock is free, every record of an
// ended taker goes.
std::optional<Record> look_through_records(const fs::path& lock, const std::optional<DirId>& now) {
  const fs::path folder = records_folder();
  const std::string prefix = record_prefix(lock);
  std::optional<Record> holder;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const auto pid = name_pid(name, prefix, kRecordSuffix);
    if (!pid) continue;
    const auto text = read_record(it->path());
    if (!text) continue;  // gone meanwhile, or unreadable: not ours to judge
    const auto owner = parse_owner(*text);
    if (owner && now && owner->dir == *now) {
      // Should two name it, the one whose writer runs speaks for it.
      if (!holder || (writer_ended(holder->owner) && !writer_ended(*owner))) holder = Record{it->path(), *owner};
      continue;
    }
    // Unfinished (its writer stopped mid-way), something else under a record's name, or about
    // another directory: it speaks for no lock, and once its writer has ended nobody will ever use
    // it. One that says nothing of its writer is judged by the pid in its name.
    const bool ended = owner ? writer_ended(*owner) : pid_ended(*pid, std::string(kUnknown));
    if (ended) ::unlink(it->path().c_str());
  }
  return holder;
}

// ---- Judging a held lock ----

// What a taker makes of the directory at the lock's name.
struct Verdict {
  DirId dir;                    // the directory judged
  std::optional<Record> ours;   // the record of ours that names it
  bool holder_ended = false;    // that record's writer has ended
  bool stale = false;           // older than the stale age, whoever made it

  bool breakable() const { return holder_ended || stale; }
  // The process of ours holding it, when it runs and its pid means that process here.
  std::optional<long> live_holder() const {
    if (!ours || holder_ended || !same_namespaces(ours->owner)) return std::nullopt;
    return ours->owner.pid;
  }
};

// Judges the directory at `path`; none when there is none (or it cannot be read: treated as
// fresh). A record of ours whose writer's pid means nothing here never makes it ended.
std::optional<Verdict> judge(const fs::path& path, std::chrono::nanoseconds stale_after, const Clock& clock) {
  const auto dir = id_of(path);
  if (!dir) return std::nullopt;
  Verdict v{*dir, look_through_records(path, dir)};
  v.holder_ended = v.ours && writer_ended(v.ours->owner);
  // Fresh, or stamped in the future, unless older than the stale age.
  v.stale = clock.utc_now() - as_time_point(*dir) > stale_after;
  return v;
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
//
// A free take removes nothing by name, so it needs no flock: whatever another taker does, the
// rename (or the mkdir, in place) either places this taker's own directory or fails.

constexpr std::string_view kStagePrefix = ".vzstage.";

// What the staging directories of `lock` are named after: "<prefix><pid>.<token>". The name's
// length does not depend on the lock's, so any lock name mkdir takes can be staged.
std::string stage_prefix(const fs::path& lock) {
  return fmt::format("{}{}.", kStagePrefix, sha256_hex(lock.filename().native()).substr(0, 16));
}

// Earlier versions named them "<lock's name>.vzstage.<pid>.<token>"; a process of theirs that
// ended may have left one.
std::string old_stage_prefix(const fs::path& lock) { return lock.filename().native() + std::string(kStagePrefix); }

// Makes a staging directory of this taker's own beside `lock`; none, with errno set, when the
// folder refuses.
std::optional<fs::path> make_stage(const fs::path& lock) {
  const std::string prefix = stage_prefix(lock);
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path stage = lock.parent_path() / fmt::format("{}{}.{}", prefix, ::getpid(), new_token());
    if (::mkdir(stage.c_str(), 0777) == 0) return stage;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Removes the staging directories of `lock` that ended processes left (a staging directory is
// empty: rmdir never removes anything else). A staging name says no namespaces: one made in
// another pid namespace may go while its taker still runs, which then fails to rename it and
// tries again.
void sweep_stages(const fs::path& lock) {
  const fs::path folder = lock.parent_path();
  const std::string prefixes[] = {stage_prefix(lock), old_stage_prefix(lock)};
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    for (const auto& prefix : prefixes) {
      const auto pid = name_pid(name, prefix, "");
      if (!pid || *pid == ::getpid() || !pid_ended(*pid, std::string(kUnknown))) continue;
      if (::rmdir(it->path().c_str()) == 0) {
        logger()->info("[ClaudeAccount] 清掉已退出的 Vevodaz 进程留下的锁草稿: {}", path_display(it->path()));
      }
      break;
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
  std::optional<DirId> placed;   // what has the lock's name; none if unreadable
  std::optional<Record> record;  // none when no record could be written
};

// The lock taken where renaming without replacing is not supported: the directory made in place,
// then its record (a holder killed between the two leaves a lock that ages out). What it placed
// is read by name once, right after the mkdir: no taker of ours removes a fresh directory without
// a record, and Claude Code only removes its own.
std::expected<Taken, int> take_in_place(const fs::path& path, const LockWait& wait) {
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(errno);
  const auto placed = id_of(path);
  if (!placed) return std::unexpected(errno);  // gone already: somebody else's doing, not a hold
  Taken taken{*placed, write_record(path, *placed, wait)};
  step(wait, "placed");
  return taken;
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the lock at `path` when it is free; the errno otherwise (EEXIST: somebody holds it).
std::expected<Taken, int> take_free(const fs::path& path, const LockWait& wait) {
  struct stat st {};
  // Held: no staging, and no record written.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(EEXIST);
  const auto stage = make_stage(path);
  if (!stage) return std::unexpected(errno);
  // The staging directory as made, read through a descriptor that follows it under the lock's
  // name: what the rename placed is known without reading the name again.
  Fd dir{::open(stage->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  const bool read = dir.fd >= 0 ? ::fstat(dir.fd, &st) == 0 : ::stat(stage->c_str(), &st) == 0;
  const auto staged = read ? std::optional(DirId::of(st)) : std::nullopt;
  if (!staged) warn_unrecorded(path, std::error_code(errno, std::generic_category()).message());
  step(wait, "staged");
  std::optional<Record> record = staged ? write_record(path, *staged, wait) : std::nullopt;
  step(wait, "recorded");
  if (g_rename.load()(stage->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::rmdir(stage->c_str());
    if (record) ::unlink(record->file.c_str());
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return take_in_place(path, wait);
    return std::unexpected(err == ENOTEMPTY ? EEXIST : err);
  }
  step(wait, "placed");
  std::optional<DirId> placed = staged;
  if (dir.fd >= 0 && ::fstat(dir.fd, &st) == 0) placed = DirId::of(st);
  // A rename keeps the directory's times; should a file system not, a record of the directory as
  // it is now takes the place of the first.
  if (record && placed && !(record->owner.dir == *placed)) {
    auto again = write_record(path, *placed, wait);
    ::unlink(record->file.c_str());
    record = std::move(again);
  }
  return Taken{placed, std::move(record)};
}

// ---- Breaking a lock ----
//
// A break is the only step that removes a directory by name, and the name may have changed hands
// since it was judged. Our takers break one at a time: each holds an flock on the lock's folder
// from judging the directory again through removing it and taking the lock in its place, so a
// taker of ours never judges a directory another of ours is breaking or has just taken (the kernel
// lets the flock go with its process: it never outlives a killed taker). It is taken without
// waiting and never held across a pause: a taker that finds it held pauses and tries again. Where
// the file system refuses flock, takers break as they did before it: judged twice, removed.
//
// What stays open is what knows no flock: Claude Code's plain mkdir and rmdir (and, for a stale
// lock whose holder of ours goes on, that holder's release followed by a free take). Should the
// very directory judged be released and the lock made again in the instant between the last look
// and the rmdir, that fresh lock is removed. Nothing short of the kernel comparing what it removes
// closes that; the window is two system calls (the stat and the rmdir) with nothing between.

// An flock on the folder of a lock, held while it lives.
class FolderLock {
 public:
  enum class State { kHeld, kBusy, kRefused };

  explicit FolderLock(const fs::path& folder)
      : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.fd < 0) {
      state_ = State::kRefused;
      return;
    }
    int rc;
    do rc = ::flock(fd_.fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    state_ = rc == 0 ? State::kHeld : errno == EWOULDBLOCK ? State::kBusy : State::kRefused;
  }
  State state() const { return state_; }

 private:
  Fd fd_;  // closing it lets go
  State state_ = State::kRefused;
};

struct Broken {
  bool removed = false;        // the judged directory is gone
  std::optional<Taken> taken;  // and this taker holds the lock in its place
};

// Breaks the lock at `path` when, judged again by this taker alone among ours, it is still
// breakable, and takes it in its place.
Broken break_and_take(const fs::path& path, LockTiming timing, const LockWait& wait) {
  const FolderLock folder(path.parent_path());
  if (folder.state() == FolderLock::State::kBusy) return {};  // another of ours is breaking or taking it
  const auto verdict = judge(path, timing.stale_after, *wait.clock);
  if (!verdict || !verdict->breakable()) return {};
  // The last look: only the very directory judged is removed.
  if (id_of(path) != verdict->dir) return {};
  step(wait, "breaking");
  if (::rmdir(path.c_str()) != 0) return {};
  if (verdict->holder_ended) {
    ::unlink(verdict->ours->file.c_str());
    logger()->info("[ClaudeAccount] 接管已退出的 Vevodaz 进程留下的锁: {}", path_display(path));
  }
  auto taken = take_free(path, wait);
  return {true, taken ? std::optional(std::move(*taken)) : std::nullopt};
}

// `requested` as the lock it names: a trailing separator names the same directory. Refused when
// it names no directory one could make.
Result<fs::path> lock_path(const fs::path& requested) {
  std::string text = requested.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path path(std::move(text));
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(AppError::io(
        requested, IoError(std::make_error_code(std::errc::invalid_argument), "not a name a lock directory can have")));
  }
  return path;
}

}  // namespace

void set_rename_noreplace_for_testing(RenameNoReplace rename) {
  g_rename.store(rename != nullptr ? rename : &system_rename_noreplace);
}

void set_own_namespaces_for_testing(OwnNamespaces read) {
  g_own_namespaces.store(read != nullptr ? read : &platform::own_namespaces);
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

Result<CcLock> CcLock::acquire(const fs::path& requested, LockTiming timing, const LockWait& wait) {
  VZ_TRY(const fs::path path, lock_path(requested));
  const auto started = wait.clock->steady_now();
  bool parents_repaired = false;
  std::optional<long> our_holder;
  auto hold = [&path](Taken taken) {
    CcLock lock(path);
    if (taken.placed) {
      lock.dev_ = taken.placed->dev;
      lock.ino_ = taken.placed->ino;
      lock.modified_ = taken.placed->modified();
    }
    if (taken.record) lock.record_ = std::move(taken.record->file);
    return lock;
  };
  sweep_stages(path);
  look_through_records(path, id_of(path));
  while (true) {
    auto taken = take_free(path, wait);
    if (taken) return hold(std::move(*taken));
    const int err = taken.error();
    if (err == EEXIST) {
      const auto verdict = judge(path, timing.stale_after, *wait.clock);
      our_holder = verdict ? verdict->live_holder() : std::nullopt;
      if (verdict && verdict->breakable()) {
        step(wait, "judged");
        auto broken = break_and_take(path, timing, wait);
        if (broken.taken) return hold(std::move(*broken.taken));
        if (broken.removed) continue;
      }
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
      dev_(other.dev_),
      ino_(other.ino_),
      modified_(other.modified_),
      record_(std::move(other.record_)),
      held_(std::exchange(other.held_, false)) {}

bool CcLock::still_ours() const {
  if (!held_ || !modified_) return false;
  const auto now = id_of(path_);
  return now && *now == DirId{dev_, ino_, static_cast<long long>(modified_->tv_sec), modified_->tv_nsec};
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
