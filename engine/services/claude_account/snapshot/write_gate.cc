#include "engine/services/claude_account/snapshot/write_gate.h"

#include <fcntl.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "engine/core/config_write.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;

// An entry as it was seen: what it holds (a file's bytes, a link's text) and which inode it is
// (device, number and, where the file system keeps one, generation), so that a file written anew
// with the same bytes, even on a reused inode number, is not taken for the one seen before.
struct Seen {
  bool link = false;
  std::string content;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<long> generation;

  friend bool operator==(const Seen&, const Seen&) = default;
};

// The entry `file`; none when it is missing. A directory, or one that cannot be read, is an error
// naming `named`.
Result<std::optional<Seen>> look_at(const fs::path& file, const fs::path& named) {
  const auto failed = [&](int err) -> Result<std::optional<Seen>> {
    if (err == ENOENT) return std::optional<Seen>();
    return std::unexpected(AppError::io(named, IoError::from_errno(err)));
  };
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  Seen seen;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path text = fs::read_symlink(file, ec);
    if (ec) return failed(ec.value());
    seen.link = true;
    seen.content = text.string();
    seen.dev = st.st_dev;
    seen.ino = st.st_ino;
    return std::optional<Seen>(std::move(seen));
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  seen.dev = st.st_dev;
  seen.ino = st.st_ino;
  long generation = 0;
  if (err == 0 && ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) seen.generation = generation;
  char buf[8192];
  while (err == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    seen.content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return failed(err);
  return std::optional<Seen>(std::move(seen));
}

// renameat2 with `flags`: 0, or the errno.
int rename_with(const fs::path& from, const fs::path& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

std::optional<ino_t> inode_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The error of a write that found `path` written by another process after its gate let it go.
AppError raced(const WriteGate& gate, const fs::path& path) {
  if (auto again = ask(gate, path); !again) return std::move(again.error());
  return AppError::message(fmt::format("{} 在写入时被别的进程改动了，没有覆盖", path_display(path)));
}

// A name beside `path` that nothing has, of the form staged files have.
fs::path aside_name(const fs::path& path) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return path.parent_path() / fmt::format("{}.tmp.{}.{}.{}", path.filename().string(), ::getpid(), nanos,
                                          config::TEMP_COUNTER.fetch_add(1));
}

}  // namespace

Result<void> ask(const WriteGate& gate, const fs::path& file) {
  if (!gate) return {};
  return gate(file);
}

Result<void> write_gated(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode,
                         const WriteGate& gate) {
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, bytes, mode, false));
  // A write under no lock has nothing to ask, nor a file it could tell as its own: a plain rename.
  if (!gate) return std::move(staged).commit();
  const fs::path temp = staged.temp();
  const fs::path target = staged.target();
  auto before = look_at(target, path);
  if (!before) {
    std::move(staged).discard();
    return std::unexpected(std::move(before.error()));
  }
  if (auto go = ask(gate, path); !go) {
    std::move(staged).discard();
    return go;
  }
  const auto ours = inode_of(temp);
  const int err = rename_with(temp, target, *before ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  if (unsupported(err)) return std::move(staged).commit();
  if (err == EEXIST || err == ENOENT) {  // a file made, or removed, since the gate was asked
    std::move(staged).discard();
    return std::unexpected(raced(gate, path));
  }
  if (err != 0) {
    std::move(staged).discard();
    return std::unexpected(AppError::io(path, IoError::from_errno(err)));
  }
  if (!*before) return {};  // renamed into place: nothing of the stage is left
  // `temp` holds what was taken out.
  auto taken = look_at(temp, path);
  if (taken && *taken == *before) {
    std::move(staged).discard();
    return {};
  }
  if (ours && inode_of(target) == ours) rename_with(temp, target, RENAME_EXCHANGE);
  std::move(staged).discard();
  return std::unexpected(raced(gate, path));
}

Result<void> remove_gated(const fs::path& path, const WriteGate& gate) {
  if (!gate) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  auto before = look_at(path, path);
  if (!before) return std::unexpected(std::move(before.error()));
  VZ_TRY_VOID(ask(gate, path));
  if (!*before) return {};
  const fs::path aside = aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return {};  // removed meanwhile
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  auto taken = look_at(aside, path);
  if (!taken || *taken != *before) {
    // Written by another process since the gate was asked: back, unless something took its place.
    if (rename_with(aside, path, RENAME_NOREPLACE) != 0) ::unlink(aside.c_str());
    return std::unexpected(raced(gate, path));
  }
  ::unlink(aside.c_str());
  return {};
}

}  // namespace vevodaz::services::claude_account::snapshot
