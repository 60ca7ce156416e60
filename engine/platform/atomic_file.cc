/*
 * Replaces a file by writing a temporary file beside it and renaming that over the target, so a
 * reader sees the old bytes or the new ones, not a mixture. replace_file runs both halves:
 * stage_file resolves the target, writes the bytes and sets the mode, then commit_file renames.
 * The temporary file shares the target's folder because rename works only within one file system.
 * Default temporary names carry the process id, by which remove_orphaned_temp_files recognises
 * files left by processes that have ended.
 */
#include "engine/platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <cstdio>
#include <algorithm>

#include <fmt/format.h>

#include "engine/formats/text/utf8.h"
#include "engine/platform/read_file.h"

namespace vevodaz::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxTempAttempts = 16;
// Ends a cycle such as a -> b -> a: after 40 links the original path is returned with the loop
// flag set.
constexpr int kMaxSymlinkHops = 40;

// Shared by all threads, so two writers of one target in the same nanosecond still get different
// default names.
std::atomic<std::uint64_t> g_temp_counter{0};

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

std::unexpected<FileWriteError> failure(FileWriteStep step, const fs::path& path, int err) {
  return std::unexpected(FileWriteError{step, path, errno_code(err)});
}

std::uint64_t system_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives 0, not a huge unsigned number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Compares whole components, so a name like "a..b" does not count.
bool has_dot_dot(const fs::path& p) {
  for (const auto& c : p) {
    if (c == "..") return true;
  }
  return false;
}

// A link text with ".." resolved from the canonical form of the link's folder: every ".." first
// canonicalizes what was built so far, so a link on the way is followed before stepping up.
fs::path walk_from_canonical(const fs::path& canonical_parent, const fs::path& link_text) {
  // Example: in folder /a the text is "l/../x" and /a/l links to /b/c. At ".." the path becomes
  // /b/c, then /b, and the result is /b/x; cutting the text alone would give /a/x.
  fs::path built = canonical_parent;
  for (const auto& c : link_text) {
    if (c.empty() || c == ".") continue;
    if (c == "/") {
      built /= "/";
    } else if (c == "..") {
      std::error_code ec;
      fs::path canonical = fs::canonical(built, ec);
      // A part that does not exist cannot be canonicalized; the step up is then taken on the text.
      if (!ec) built = canonical;
      built = built.has_relative_path() ? built.parent_path() : built;
    } else {
      built /= c;
    }
  }
  return built;
}

// A path ending in a slash has an empty file name, so "dir/" is refused too.
bool valid_file_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// The process umask, read without changing it (umask(2) can only be read by setting it, which
// races with every other thread creating files). Unknown: 077, so a new file stays private.
mode_t current_umask() {
  auto status = read_file_if_present("/proc/self/status");
  if (!status || !*status) return 077;
  std::string_view rest = **status;
  while (!rest.empty()) {
    const auto eol = std::min(rest.find('\n'), rest.size());
    // Copied because sscanf needs a terminated string, which a view into the text is not.
    const std::string line(rest.substr(0, eol));
    // The limit keeps a last line without a line break from removing more than is left.
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    if (line.rfind("Umask:", 0) != 0) continue;
    unsigned value = 0;
    if (std::sscanf(line.c_str() + 6, "%o", &value) == 1) return static_cast<mode_t>(value & 0777);
  }
  return 077;
}

}  // namespace

// On failure errno holds the reason, and part of the bytes may already be written.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero progress sets no errno and would loop forever, so it is turned into an I/O error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // write may accept fewer bytes than asked; the next turn continues with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Flushes a folder's entries (a rename in it) to stable storage.
int sync_directory(const fs::path& dir) {
  // A bare file name has an empty parent, which means the current folder.
  const fs::path which = dir.empty() ? fs::path(".") : dir;
  int fd = ::open(which.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Kept apart from errno, which close may change before the return.
  int err = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;  // some file systems cannot
  ::close(fd);
  return err;
}

std::string default_temp_name(std::string_view name, std::uint64_t nanos, std::uint64_t counter) {
  // temp_name_pid parses this form back, so the two must change together.
  return fmt::format("{}.tmp.{}.{}.{}", name, ::getpid(), nanos, counter);
}

}  // namespace

std::string FileWriteError::to_string() const {
  std::string_view what;
  switch (step) {
    case FileWriteStep::InvalidPath: what = "cannot write to"; break;
    case FileWriteStep::CreateParent: what = "cannot create folder"; break;
    case FileWriteStep::CreateTemp: what = "cannot create temporary file"; break;
    case FileWriteStep::Write: what = "cannot write temporary file"; break;
    case FileWriteStep::Rename: what = "cannot replace"; break;
    case FileWriteStep::SyncDirectory: what = "replaced, but cannot flush the folder of"; break;
  }
  // Path bytes need not be UTF-8, so they are made printable first.
  return fmt::format("{} {}: {}", what, formats::text::lossy_utf8(path.native()), code.message());
}

// Links at the last component are followed by hand, because rename would replace the link itself.
// A dangling link yields the name it points to, which can then be created.
WriteTarget resolve_write_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {current, false};
    std::error_code ec;
    fs::path link_text = fs::read_symlink(current, ec);
    if (ec) return {current, false};
    fs::path parent = current.parent_path();
    // A link text is relative to the link's own folder; with no parent given, that is the current
    // folder and the text serves as it is.
    if (link_text.is_absolute() || parent.empty()) {
      current = link_text;
    } else if (!has_dot_dot(link_text)) {
      current = parent / link_text;
    } else {
      fs::path canonical_parent = fs::canonical(parent, ec);
      current = ec ? parent / link_text : walk_from_canonical(canonical_parent, link_text);
    }
    if (++hops >= kMaxSymlinkHops) return {path, true};
  }
}

// On success the caller owns the temporary file and must commit or discard it. A failure after its
// creation removes it before returning.
std::expected<StagedFile, FileWriteError> stage_file(const fs::path& path, std::string_view bytes,
                                                     const AtomicFileOptions& options) {
  WriteTarget resolved =
      options.links == LinkPolicy::Follow ? resolve_write_target(path) : WriteTarget{path, false};
  const fs::path& target = resolved.path;
  const fs::path name = target.filename();
  if (!target.has_relative_path() || !valid_file_name(name)) {
    return failure(FileWriteStep::InvalidPath, path, EINVAL);
  }
  const fs::path parent = target.parent_path();
  if (options.create_parents && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(FileWriteError{FileWriteStep::CreateParent, parent, ec});
    // create_directories reports success for an existing non-folder in some library versions.
    if (!fs::is_directory(parent, ec)) return failure(FileWriteStep::CreateParent, parent, ENOTDIR);
  }

  // The final bits, decided before anything is created. An existing target's bits are read through
  // a link at the target only under Follow (under ReplaceLink a link has no bits of its own to keep).
  struct stat target_st {};
  const bool target_exists = options.links == LinkPolicy::Follow ? ::stat(target.c_str(), &target_st) == 0
                                                                  : ::lstat(target.c_str(), &target_st) == 0 &&
                                                                        S_ISREG(target_st.st_mode);
  // An explicit mode wins, then the bits of the file being replaced, then those of an ordinary new
  // file: under umask 022, 0666 becomes 0644.
  const mode_t final_mode = options.mode           ? (*options.mode & 07777)
                            : target_exists        ? (target_st.st_mode & 07777)
                                                   : (0666 & ~current_umask());

  const std::string name_text = formats::text::lossy_utf8(name.native());
  std::atomic<std::uint64_t>& counter = options.counter ? *options.counter : g_temp_counter;
  std::uint64_t nanos = 0;
  // Read once per call; default names of later attempts differ by the counter alone.
  if (!options.temp_name) nanos = options.clock ? options.clock() : system_nanos();

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    const std::uint64_t n = counter.fetch_add(1);
    temp = parent / (options.temp_name ? options.temp_name(name_text, n) : default_temp_name(name_text, nanos, n));
    // O_EXCL refuses a name that exists, so another writer's file is not truncated. The 0600 keeps
    // the content private until the final bits are set.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    // Only a taken name is worth another attempt.
    if (errno != EEXIST) return failure(FileWriteStep::CreateTemp, temp, errno);
  }
  if (fd < 0) return failure(FileWriteStep::CreateTemp, temp, EEXIST);
  if (options.on_temp_created) options.on_temp_created(temp);

  // Takes the error by value, since close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure(FileWriteStep::Write, temp, err);
  };
  if (!write_all(fd, bytes)) return fail(errno);
  // Flushed before the rename, or a crash could leave the target's name on incomplete data.
  if (options.durable && ::fsync(fd) != 0) return fail(errno);
  // Set even when it equals the creation mode: open() applied the umask to the 0600.
  if (::fchmod(fd, final_mode) != 0) return fail(errno);
  // close can report a late write error. The fail helper is not used here because it would close
  // the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure(FileWriteStep::Write, temp, err);
  }
  return StagedFile{std::move(temp), std::move(resolved.path), resolved.link_loop};
}

std::expected<void, FileWriteError> commit_file(const StagedFile& staged, const AtomicFileOptions& options) {
  // A failed rename leaves the temporary file in place for the caller to discard.
  if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) {
    return failure(FileWriteStep::Rename, staged.target, errno);
  }
  if (options.durable) {
    if (int err = sync_directory(staged.target.parent_path()); err != 0) {
      return failure(FileWriteStep::SyncDirectory, staged.target, err);
    }
  }
  return {};
}

void discard_file(const StagedFile& staged) { ::unlink(staged.temp.c_str()); }

namespace {

// The process id in a default temporary name made for `name`: "{name}.tmp.{pid}.{nanos}.{counter}"
// with three runs of decimal digits; none for any other name.
std::optional<pid_t> temp_name_pid(std::string_view candidate, std::string_view name) {
  const std::string prefix = fmt::format("{}.tmp.", name);
  if (!candidate.starts_with(prefix)) return std::nullopt;
  std::string_view rest = candidate.substr(prefix.size());
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[i]);
    // The error check comes first, so rest is not empty when its front is read. A number too large
    // for 64 bits also fails here.
    if (ec != std::errc() || end == rest.data() || !std::isdigit(static_cast<unsigned char>(rest.front()))) {
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (i < 2) {
      if (!rest.starts_with('.')) return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  // Process id 0 is refused because kill would take it as the caller's own process group, and a
  // value above the pid_t range would turn into another id.
  if (!rest.empty() || parts[0] == 0 || parts[0] > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(parts[0]);
}

// Signal 0 only tests for existence. A permission error means that the process exists under
// another user, so only ESRCH counts as gone.
bool process_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::vector<fs::path> remove_orphaned_temp_files(const fs::path& path) {
  std::vector<fs::path> removed;
  // Resolved as stage_file does under Follow, since the temporary files lie beside the link's
  // target.
  const fs::path target = resolve_write_target(path).path;
  const fs::path name = target.filename();
  if (!valid_file_name(name)) return removed;
  const std::string name_text = formats::text::lossy_utf8(name.native());
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  // A listing error ends the loop, and the files removed so far are still returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    const auto pid = temp_name_pid(entry.filename().native(), name_text);
    // This process's own files are skipped because another thread may be writing one. A process id
    // in use again also keeps its file.
    if (!pid || *pid == ::getpid() || process_running(*pid)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link with a matching name stays, as does another
    // user's file.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(entry.c_str()) == 0) removed.push_back(entry);
  }
  return removed;
}

std::expected<void, FileWriteError> replace_file(const fs::path& path, std::string_view bytes,
                                                 const AtomicFileOptions& options) {
  auto staged = stage_file(path, bytes, options);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto committed = commit_file(*staged, options);
  // After a failed folder flush the temporary file has already become the target, so only a failed
  // rename leaves one to discard.
  if (!committed && committed.error().step == FileWriteStep::Rename) discard_file(*staged);
  return committed;
}

}  // namespace vevodaz::platform
