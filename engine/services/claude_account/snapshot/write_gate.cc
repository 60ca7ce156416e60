#include "engine/services/claude_account/snapshot/write_gate.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "engine/core/config_write.h"
#include "engine/services/claude_account/file_bytes.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;

// A file's bytes; none when it is missing.
Result<std::optional<std::string>> bytes_of(const fs::path& file, const fs::path& named) {
  auto bytes = read_file_bytes(file);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return std::unexpected(AppError::io(named, bytes.error()));
}

// What the entry `file` is, to tell whether it changed: a link's text ("L" first), a file's
// bytes ("F" first); none when it is missing. A directory is an error naming it.
Result<std::optional<std::string>> entry_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(AppError::io(file, IoError::from_errno(errno)));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::io(file, IoError::from_errno(EISDIR)));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(file, ec);
    if (ec) return std::unexpected(AppError::io(file, ec));
    return std::optional<std::string>("L" + link.string());
  }
  VZ_TRY(std::optional<std::string> bytes, bytes_of(file, file));
  if (!bytes) return std::optional<std::string>();
  return std::optional<std::string>("F" + *bytes);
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
  const fs::path temp = staged.temp();
  const fs::path target = staged.target();
  auto before = bytes_of(target, path);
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
  auto taken = bytes_of(temp, path);
  if (taken && *taken == *before) {
    std::move(staged).discard();
    return {};
  }
  if (ours && inode_of(target) == ours) rename_with(temp, target, RENAME_EXCHANGE);
  std::move(staged).discard();
  return std::unexpected(raced(gate, path));
}

Result<void> remove_gated(const fs::path& path, const WriteGate& gate) {
  auto before = entry_of(path);
  if (!before) return std::unexpected(std::move(before.error()));
  VZ_TRY_VOID(ask(gate, path));
  if (!*before) return {};
  const fs::path aside = aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return {};  // removed meanwhile
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  auto taken = entry_of(aside);
  if (!taken || *taken != *before) {
    // Written by another process since the gate was asked: back, unless something took its place.
    if (rename_with(aside, path, RENAME_NOREPLACE) != 0) ::unlink(aside.c_str());
    return std::unexpected(raced(gate, path));
  }
  ::unlink(aside.c_str());
  return {};
}

}  // namespace vevodaz::services::claude_account::snapshot
