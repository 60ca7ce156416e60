#include "engine/services/claude_account/cc_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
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
#include <vector>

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
// again under the same name is told apart by its inode or its modification time, but not where the
// file system's clock has not moved between the two: kernels before 6.13 stamp times from the tick
// (1-4 ms), ext3 and small-inode ext4 in whole seconds, and ext4 gives the removed directory's
// inode to the next one. There the two are one to stat, and so to a record and to `still_ours`.
// Hence every record is removed before the directory it names, on every path (the release, a
// break, a failed take, the sweep of staging directories): no record outlives its directory to
// speak for the next one. What stays open is a directory removed while its holder runs on: one of
// ours stopped past the stale age and broken as stale, by a taker of ours or by Claude Code. Its
// record and `still_ours` then take a new lock for that holder's own only when the new directory
// has the old one's inode and modification time, which a stale age between the two rules out
// unless the file system's clock stands still or the wall clock judging the age was set forward.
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

std::chrono::system_clock::time_point as_time_point(long long sec, long nsec) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// ---- Owner records of the lock directories this engine creates ----
//
// The directories themselves stay empty, as Claude Code makes them (it removes a lock with a
// plain rmdir). Who holds one of ours is written beside the engine's other files instead: each
// taker writes one record of its own, "<digest of the lock's path>.<pid>.<token>.owner", one line
// with its pid and start mark, the device, inode and modification time of the directory it made,
// and where its pid means that process: "<pid ns>:<time ns>:<boot id>". The holder of a lock is
// the taker whose record names the lock directory as it is now, so a record only ever speaks for
// the very directory it was written for, and a directory that another process re-made is nobody's
// of ours.
//
// A record is written once, complete, before its directory can have the lock's name. Its writer
// removes it, or any taker once the writer has ended (then nobody can still use it), and always
// before the directory it names goes (see DirId). Earlier versions wrote the same line with the
// namespaces alone, or without them: to this version such a record comes from elsewhere, as one
// from another machine or boot does. The version before reads this one's place as namespaces other
// than its own, so it never judges this line by its pid either; the oldest, which knew nothing of
// namespaces, judges every record by its pid, as it always did.

// A field a record holds when its writer could not tell it.
constexpr std::string_view kUnknown = "-";

// How old a record no taker here can judge (another place's, an earlier version's, or no record
// at all) is before it goes, unless it names the lock directory: no taker is ever on its way that
// long.
constexpr std::chrono::hours kForgetAfter{24};

struct Owner {
  long pid = 0;
  std::string start{kUnknown};  // platform::process_start_mark
  DirId dir;                    // the directory it was written for
  std::string place{kUnknown};  // where its writer's pid means that process (`own_place`)

  std::string line() const {
    return fmt::format("{} {} {} {} {} {} {}\n", pid, start, dir.dev, dir.ino, dir.sec, dir.nsec, place);
  }
};

// A record and what it says.
struct Record {
  fs::path file;
  Owner owner;  // what it says
};

// A record as found in the folder.
struct Found {
  fs::path file;
  long name_pid = 0;                // the pid its name says
  std::optional<Owner> owner;       // none: not one line of a record (unfinished, or something else)
  std::chrono::system_clock::time_point written;  // its modification time
};

// A record is one short line: anything longer, or not one line, is no record of ours.
constexpr std::size_t kMaxRecordBytes = 512;

fs::path records_folder() { return config::get_app_config_dir() / "claude-locks"; }

// What the names of the records of `lock` start with: the hex SHA-256 of its path, as every
// earlier version of this engine named them, so their records stay recognised.
std::string record_prefix(const fs::path& lock) { return sha256_hex(lock.native()) + "."; }

constexpr std::string_view kRecordSuffix = ".owner";

fs::path record_file(const fs::path& lock, long pid, std::string_view token) {
  return records_folder() / fmt::format("{}{}.{}{}", record_prefix(lock), pid, token, kRecordSuffix);
}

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

// The record in `text`: one line "<pid> <start> <dev> <ino> <sec> <nsec> [<place>]\n".
std::optional<Owner> parse_owner(std::string_view text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return std::nullopt;
  std::istringstream in{std::string(text)};
  Owner o;
  if (!(in >> o.pid >> o.start >> o.dir.dev >> o.dir.ino >> o.dir.sec >> o.dir.nsec) || o.pid <= 0) {
    return std::nullopt;
  }
  std::string place, rest;
  if (in >> place) o.place = std::move(place);  // the oldest records end before it
  if (in >> rest) return std::nullopt;          // more than a record says
  return o;
}

struct RecordFile {
  std::string text;
  std::chrono::system_clock::time_point modified;
};

// The record file `path`: none when it is gone or cannot be read (not ours to judge); its text
// empty when something else has its name (a link, a FIFO, a device, a directory, a file longer
// than a record), which is read without blocking and never followed.
std::optional<RecordFile> read_record(const fs::path& path) {
  struct stat st {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link.
    if (errno == ELOOP && ::lstat(path.c_str(), &st) == 0) {
      return RecordFile{{}, as_time_point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    }
    return std::nullopt;
  }
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  RecordFile file{{}, as_time_point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  if (S_ISREG(st.st_mode)) {
    char buf[kMaxRecordBytes + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got <= kMaxRecordBytes) file.text.assign(buf, got);
  }
  ::close(fd);
  return file;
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

std::optional<std::string> system_own_place() {
  const auto namespaces = platform::own_namespaces();
  const auto boot = platform::own_boot_id();
  if (!namespaces || !boot) return std::nullopt;
  return *namespaces + ":" + *boot;
}

std::atomic<OwnPlace> g_own_place{&system_own_place};

// Where this process's pids mean what they say, as its records write it: its pid and time
// namespaces and its boot; kUnknown when any of them cannot be read. The pid and time namespaces
// of a machine's first processes have the same numbers on every Linux machine: the boot tells
// two machines sharing a home apart.
std::string own_place() { return g_own_place.load()().value_or(std::string(kUnknown)); }

// Whether `owner`'s pid names the same process here as where it was written: both sides know
// where they are, and it is the same place. Elsewhere a pid and its start ticks mean another
// process, or none.
bool same_place(const Owner& owner) {
  if (owner.place == kUnknown) return false;
  const std::string ours = own_place();
  return ours != kUnknown && ours == owner.place;
}

// Whether the writer of `owner` is known to have ended.
bool writer_ended(const Owner& owner) { return same_place(owner) && pid_ended(owner.pid, owner.start); }

struct NameParts {
  long pid = 0;
  std::string_view token;
};

// The pid and token in a name "<prefix><pid>.<token><suffix>" (a token of hex digits); none for
// any other name.
std::optional<NameParts> name_parts(std::string_view name, std::string_view prefix, std::string_view suffix) {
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
  const std::string_view token = name.substr(dot + 1);
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return NameParts{pid, token};
}

void warn_unrecorded(const fs::path& lock, const std::string& why) {
  logger()->warn("[ClaudeAccount] 记不下锁的持有者，锁只能按过期处理: {}: {}", path_display(lock), why);
}

void step(const LockWait& wait, std::string_view name) {
  if (wait.on_step) wait.on_step(name);
}

// Writes this process's record of the directory `dir`, made to become the lock `lock`, under the
// name of `token`, which no record has yet. None when it cannot be written: that only costs the
// quick take-over after a crash, the lock then ages out like any other.
std::optional<Record> write_record(const fs::path& lock, const DirId& dir, std::string_view token,
                                   const LockWait& wait) {
  const fs::path folder = records_folder();
  const Owner me{::getpid(), own_start_mark().value_or(std::string(kUnknown)), dir, own_place()};
  const fs::path record = record_file(lock, ::getpid(), token);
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
  step(wait, "recording");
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

// The records of `lock` in the folder now; one gone meanwhile or unreadable is not ours to judge
// and left out.
std::vector<Found> read_records(const fs::path& lock) {
  const std::string prefix = record_prefix(lock);
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(records_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto parts = name_parts(it->path().filename().native(), prefix, kRecordSuffix);
    if (!parts) continue;
    auto file = read_record(it->path());
    if (!file) continue;
    found.push_back(Found{it->path(), parts->pid, parse_owner(file->text), file->modified});
  }
  return found;
}

// The record among `records` that names the lock directory `dir`, if any. Should two name it,
// the one whose writer runs speaks for it.
std::optional<Record> holder_of(const std::vector<Found>& records, const DirId& dir) {
  std::optional<Record> holder;
  for (const auto& r : records) {
    if (!r.owner || !(r.owner->dir == dir)) continue;
    if (!holder || (writer_ended(holder->owner) && !writer_ended(*r.owner))) holder = Record{r.file, *r.owner};
  }
  return holder;
}

// Removes those of `records` that nobody will ever use: a record here whose writer has ended,
// unless it names the lock directory (the break that takes that over removes it); one no taker
// here can judge (another place's, an earlier version's) once a day old by `clock`, unless it
// names the lock directory; something under a record's name that is no record (an unfinished one,
// whose writer stopped mid-way) once the pid its name says has ended here or it is a day old, and
// it is still no record. What the lock is, and what an unfinished record says, are read after
// each verdict: an ended writer places and writes nothing more, so a record that does not name
// the lock then never will, and one unfinished then stays so (read before, it may have been
// finished and its lock placed since). The removed ones are taken out of `records`.
void remove_spent_records(const fs::path& lock, std::vector<Found>& records, const Clock& clock) {
  std::erase_if(records, [&](const Found& r) {
    const bool judged_here = r.owner && same_place(*r.owner);
    const bool spent = judged_here ? pid_ended(r.owner->pid, r.owner->start)
                                   : (!r.owner && pid_ended(r.name_pid, std::string(kUnknown))) ||
                                         clock.utc_now() - r.written > kForgetAfter;
    if (!spent) return false;
    if (r.owner && id_of(lock) == r.owner->dir) return false;
    if (!r.owner) {
      const auto again = read_record(r.file);
      if (!again || parse_owner(again->text)) return false;  // gone, or finished: judged as such next time
    }
    return ::unlink(r.file.c_str()) == 0;
  });
}

// ---- Judging a held lock ----

// What a taker makes of the directory at the lock's name.
struct Verdict {
  DirId dir;                    // the directory judged
  std::vector<Found> records;   // the lock's records, as read after the directory
  std::optional<Record> ours;   // the record of ours that names it
  bool holder_ended = false;    // that record's writer has ended
  bool stale = false;           // older than the stale age, whoever made it

  bool breakable() const { return holder_ended || stale; }
  // The process of ours holding it, when it runs and its pid means that process here.
  std::optional<long> live_holder() const {
    if (!ours || holder_ended || !same_place(ours->owner)) return std::nullopt;
    return ours->owner.pid;
  }
};

// Judges the directory at `path` by its records, which it only reads; none when there is none (or
// it cannot be read: treated as fresh). A record of ours whose writer's pid means nothing here
// never makes it ended.
std::optional<Verdict> judge(const fs::path& path, std::chrono::nanoseconds stale_after, const Clock& clock) {
  const auto dir = id_of(path);
  if (!dir) return std::nullopt;
  Verdict v;
  v.dir = *dir;
  v.records = read_records(path);
  v.ours = holder_of(v.records, *dir);
  v.holder_ended = v.ours && writer_ended(v.ours->owner);
  // Fresh, or stamped in the future, unless older than the stale age.
  v.stale = clock.utc_now() - as_time_point(dir->sec, dir->nsec) > stale_after;
  return v;
}

// ---- Taking a free lock ----
//
// The directory is made under a staging name beside the lock and the taker's own record of it
// written under the same token; the directory is then renamed to the lock's name without
// replacing anything there. A taker stopped or killed at any point leaves either no lock (and a
// staging directory and a record that speaks for nothing, both removed by the next acquire once it
// has ended, the record first) or a lock with its record, which the next acquire takes over at
// once once it has ended. Two takers at once never touch each other's names: the one whose rename
// comes first holds the lock, and the other removes what it made and waits.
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

struct Stage {
  fs::path path;
  std::string token;  // its record's too
};

// Makes a staging directory of this taker's own beside `lock`; none, with errno set, when the
// folder refuses.
std::optional<Stage> make_stage(const fs::path& lock) {
  const std::string prefix = stage_prefix(lock);
  for (int attempt = 0; attempt < 16; ++attempt) {
    Stage stage{{}, new_token()};
    stage.path = lock.parent_path() / fmt::format("{}{}.{}", prefix, ::getpid(), stage.token);
    if (::mkdir(stage.path.c_str(), 0777) == 0) return stage;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Removes the staging directories of `lock` that ended processes left (a staging directory is
// empty: rmdir never removes anything else), each after the records that name it: its taker's,
// under the same token, and any of `records` naming that very directory (an earlier version's,
// under another). A staging name says no namespaces: one made in another pid namespace may go
// while its taker still runs, which then fails to rename it and tries again.
void sweep_stages(const fs::path& lock, const std::vector<Found>& records) {
  const fs::path folder = lock.parent_path();
  const std::string prefixes[] = {stage_prefix(lock), old_stage_prefix(lock)};
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    for (const auto& prefix : prefixes) {
      const auto parts = name_parts(name, prefix, "");
      if (!parts || parts->pid == ::getpid() || !pid_ended(parts->pid, std::string(kUnknown))) continue;
      // Its taker has ended and renames nothing more: what still has the staging name was never
      // placed, and what names it speaks for nothing.
      const auto stage = id_of(it->path());
      if (!stage) break;
      if (prefix == prefixes[0]) ::unlink(record_file(lock, parts->pid, parts->token).c_str());
      for (const auto& r : records) {
        if (r.owner && r.owner->dir == *stage) ::unlink(r.file.c_str());
      }
      if (::rmdir(it->path().c_str()) == 0) {
        logger()->info("[ClaudeAccount] 清掉已退出的 Vevodaz 进程留下的锁草稿: {}", path_display(it->path()));
      }
      break;
    }
  }
}

// Removes what ended takers left of `lock`: the records nobody will use, then the staging
// directories.
void clear_left_behind(const fs::path& lock, const LockWait& wait) {
  step(wait, "looking");
  std::vector<Found> records = read_records(lock);
  step(wait, "looked");
  remove_spent_records(lock, records, *wait.clock);
  sweep_stages(lock, records);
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
  Taken taken{*placed, write_record(path, *placed, new_token(), wait)};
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
  Fd dir{::open(stage->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  const bool read = dir.fd >= 0 ? ::fstat(dir.fd, &st) == 0 : ::stat(stage->path.c_str(), &st) == 0;
  const auto staged = read ? std::optional(DirId::of(st)) : std::nullopt;
  if (!staged) warn_unrecorded(path, std::error_code(errno, std::generic_category()).message());
  step(wait, "staged");
  std::optional<Record> record = staged ? write_record(path, *staged, stage->token, wait) : std::nullopt;
  step(wait, "recorded");
  if (g_rename.load()(stage->path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (record) ::unlink(record->file.c_str());
    ::rmdir(stage->path.c_str());
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return take_in_place(path, wait);
    return std::unexpected(err == ENOTEMPTY ? EEXIST : err);
  }
  step(wait, "placed");
  std::optional<DirId> placed = staged;
  if (dir.fd >= 0 && ::fstat(dir.fd, &st) == 0) placed = DirId::of(st);
  // A rename keeps the directory's times; should a file system not, a record of the directory as
  // it is now takes the place of the first.
  if (record && placed && !(record->owner.dir == *placed)) {
    auto again = write_record(path, *placed, new_token(), wait);
    ::unlink(record->file.c_str());
    record = std::move(again);
  }
  return Taken{placed, std::move(record)};
}

// ---- Breaking and releasing a lock ----
//
// A break removes a directory by name, and the name may have changed hands since it was judged;
// so does a release, should its holder be held up between its check and the removal while the
// lock is broken and taken again. Our takers do either one at a time: each holds an flock on the
// lock's folder from judging the directory again through removing it and taking the lock in its
// place, or from a release's check through its removal, so a taker of ours never judges a
// directory another of ours is breaking, releasing or has just taken (the kernel lets the flock
// go with its process: it never outlives a killed taker). It is taken without waiting and never
// held across a pause: a breaker that finds it held pauses and tries again; a release tries a few
// times at once, then removes its lock unserialised, as where the file system refuses flock.
//
// What stays open is what knows no flock: Claude Code's plain mkdir and rmdir (and, for a stale
// lock whose holder of ours goes on, that holder's release followed by a free take). Should the
// very directory judged be released and the lock made again in the instant between the last look
// and the rmdir, that fresh lock is removed. Nothing short of the kernel comparing what it removes
// closes that; the window is two system calls (the stat and the rmdir) with nothing between.

int system_open_folder(const char* folder) { return ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
std::atomic<OpenFolder> g_open_folder{&system_open_folder};
std::atomic<FolderFlock> g_flock{&::flock};

// An flock on the folder of a lock, held while it lives.
class FolderLock {
 public:
  enum class State {
    kHeld,
    kBusy,         // another taker of ours holds it
    kUnavailable,  // the folder could not be opened (a process short of file slots, no read
                   // permission), or its path names another folder than the one flocked
    kUnsupported,  // the file system refuses flock: takers break unserialised
  };

  explicit FolderLock(const fs::path& folder) {
    const fs::path name = folder.empty() ? fs::path(".") : folder;
    fd_.fd = g_open_folder.load()(name.c_str());
    if (fd_.fd < 0) {
      state_ = State::kUnavailable;
      return;
    }
    int rc;
    do rc = g_flock.load()(fd_.fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      const bool refused = err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS;
      state_ = refused ? State::kUnsupported : State::kBusy;
      return;
    }
    // What the lock's name is resolved in is the folder's path: it must still be the folder flocked.
    struct stat flocked {}, named {};
    if (::fstat(fd_.fd, &flocked) != 0 || ::stat(name.c_str(), &named) != 0 || flocked.st_dev != named.st_dev ||
        flocked.st_ino != named.st_ino) {
      state_ = State::kUnavailable;
      return;
    }
    state_ = State::kHeld;
  }
  State state() const { return state_; }
  // Whether a taker may remove a directory in the folder now: it holds the flock, or nobody can.
  bool lets_remove() const { return state_ == State::kHeld || state_ == State::kUnsupported; }

 private:
  Fd fd_;  // closing it lets go
  State state_ = State::kUnavailable;
};

struct Broken {
  bool removed = false;        // the judged directory is gone
  std::optional<Taken> taken;  // and this taker holds the lock in its place
};

// Breaks the lock at `path` when, judged again by this taker alone among ours, it is still
// breakable (stale by `stale_after`, or its holder of ours ended), and takes it in its place.
Broken break_and_take(const fs::path& path, std::chrono::nanoseconds stale_after, const LockWait& wait) {
  const FolderLock folder(path.parent_path());
  if (!folder.lets_remove()) return {};  // another of ours is breaking, releasing or taking it
  const auto verdict = judge(path, stale_after, *wait.clock);
  if (!verdict || !verdict->breakable()) return {};
  step(wait, "judged again");
  // The last look: only the very directory judged is removed.
  if (id_of(path) != verdict->dir) return {};
  // The ended holder's record goes first: killed between the two, this taker leaves a lock that
  // ages out, never a record that could name the next directory made there.
  if (verdict->holder_ended) ::unlink(verdict->ours->file.c_str());
  step(wait, "breaking");
  if (::rmdir(path.c_str()) != 0) return {};
  if (verdict->holder_ended) {
    logger()->info("[ClaudeAccount] 接管已退出的 Vevodaz 进程留下的锁: {}", path_display(path));
  }
  auto taken = take_free(path, wait);
  return {true, taken ? std::optional(std::move(*taken)) : std::nullopt};
}

// How many times a release tries the folder's flock, a yield apart, before it goes without.
constexpr int kReleaseFlockTries = 4;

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

void set_own_place_for_testing(OwnPlace read) { g_own_place.store(read != nullptr ? read : &system_own_place); }

void set_open_folder_for_testing(OpenFolder open) {
  g_open_folder.store(open != nullptr ? open : &system_open_folder);
}

void set_flock_for_testing(FolderFlock flock) { g_flock.store(flock != nullptr ? flock : &::flock); }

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
  auto hold = [&path, &wait](Taken taken) {
    CcLock lock(path);
    if (taken.placed) {
      lock.dev_ = taken.placed->dev;
      lock.ino_ = taken.placed->ino;
      lock.modified_ = taken.placed->modified();
    }
    if (taken.record) lock.record_ = std::move(taken.record->file);
    lock.on_step_ = wait.on_step;
    return lock;
  };
  clear_left_behind(path, wait);
  while (true) {
    auto taken = take_free(path, wait);
    if (taken) return hold(std::move(*taken));
    const int err = taken.error();
    if (err == EEXIST) {
      auto verdict = judge(path, timing.stale_after, *wait.clock);
      // What ended takers left while this one waits goes too.
      if (verdict) remove_spent_records(path, verdict->records, *wait.clock);
      our_holder = verdict ? verdict->live_holder() : std::nullopt;
      if (verdict && verdict->breakable()) {
        step(wait, "judged");
        auto broken = break_and_take(path, timing.stale_after, wait);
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
      on_step_(std::move(other.on_step_)),
      held_(std::exchange(other.held_, false)) {}

bool CcLock::still_ours() const {
  if (!held_ || !modified_) return false;
  const auto now = id_of(path_);
  return now && *now == DirId{dev_, ino_, static_cast<long long>(modified_->tv_sec), modified_->tv_nsec};
}

CcLock::~CcLock() {
  if (!held_) return;
  std::optional<FolderLock> folder;
  for (int attempt = 0; attempt < kReleaseFlockTries; ++attempt) {
    if (attempt > 0) ::sched_yield();
    folder.emplace(path_.parent_path());
    if (folder->lets_remove()) break;
    folder.reset();
  }
  const bool ours = still_ours();
  // The record goes before the directory: a holder killed between the two leaves a lock that
  // ages out like Claude Code's own, never a record that could name the next directory made there.
  if (!record_.empty()) ::unlink(record_.c_str());
  if (ours) {
    if (on_step_) on_step_("releasing");
    ::rmdir(path_.c_str());
  }
  folder.reset();
  drop_records_folder_if_empty();
  if (!ours) logger()->warn("[ClaudeAccount] 锁已被别人接管，不删除: {}", path_display(path_));
}

}  // namespace vevodaz::services::claude_account
