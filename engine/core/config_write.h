// Staged atomic writes: new content goes completely into a temporary file beside the target and
// only then replaces the target by one rename, so a reader sees the old file or the whole new one.
// Built on the platform's one file-replacing primitive (engine/platform/atomic_file.h), which
// gives every write a unique temporary file created 0600 and never opens a name that exists.
//
//   VZ_TRY_VOID(config::atomic_write(path, bytes));            // keeps the existing file's mode
//   VZ_TRY_VOID(config::atomic_write_private(path, secret));   // always ends 0600
//
//   // Several files at once: stage them all, then commit them all (or discard them all).
//   VZ_TRY(auto a, config::stage_write(p1, b1, std::nullopt, false));
//   auto b = config::stage_write(p2, b2, std::nullopt, false);
//   if (!b) { std::move(a).discard(); return std::unexpected(b.error()); }
//   VZ_TRY_VOID(std::move(a).commit());
//   VZ_TRY_VOID(std::move(*b).commit());
//
// Writes follow symbolic links: a link at the target stays a link and the file it finally points
// to is replaced. Links are resolved once, when the file is staged; the commit renames over that
// file, so a link changed in between cannot redirect the new content. After a failed write the
// target is unchanged and no temporary file is left. Without an explicit mode the new file keeps
// the replaced file's permission bits; the temporary file is owner-only (0600) from its creation
// until it is complete, so a private file's new content is never exposed, even briefly.
// With `sync` the file is flushed before the rename and its folder after it (a folder that cannot
// be flushed is logged, not reported: the new file is already in place).
//
// The functions hold no lock: callers that read, modify and write one file take their area's
// file-operation lock (sync_utils.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/core/error.h"

namespace vevodaz::config {

// A written but not yet committed file. Move-only; ended by exactly one of `commit` or
// `discard`. A staged write dropped without either leaves its temporary file on disk: every
// caller ends each staged write explicitly.
class StagedWrite {
 public:
  // `target` must already be resolved through links (as `stage_write` resolves it); `sync`: flush
  // the folder after the rename.
  StagedWrite(std::filesystem::path temp, std::filesystem::path target, bool sync = false)
      : temp_(std::move(temp)), target_(std::move(target)), sync_(sync) {}
  StagedWrite(StagedWrite&&) noexcept = default;
  StagedWrite& operator=(StagedWrite&&) noexcept = default;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;

  // The temporary file, in the target's directory.
  const std::filesystem::path& temp() const { return temp_; }
  // The path to replace, already resolved through symbolic links.
  const std::filesystem::path& target() const { return target_; }

  // Renames the temporary file over `target()` exactly (links are not followed again). On failure
  // the temporary file is deleted and the error is "原子替换失败: {temp} -> {target}: ...".
  [[nodiscard]] Result<void> commit() &&;
  // Deletes the temporary file; errors are ignored.
  void discard() &&;

 private:
  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool sync_ = false;
};

// What tests pass in to watch or steer a staged write. Empty members: the system clock, no call.
struct StageHooks {
  // Nanoseconds since the Unix epoch for the {nanos} part of temporary names.
  std::function<std::uint64_t()> clock;
  // Called with the temporary path right after the file is created, before any byte is written.
  std::function<void(const std::filesystem::path& temp)> on_created;
};

// Process-wide counter of temporary-name attempts; each attempt takes the next value.
extern std::atomic<std::uint64_t> TEMP_COUNTER;

// Writes `bytes` into a new temporary file "{name}.tmp.{pid}.{nanos}.{counter}" beside the
// target (resolved through links), creating the target's parent directories.
// `mode`: exact permission bits for the new file (set without the umask); without it the file
// takes the existing target's bits, or 0666 reduced by the umask when there is no target.
// `sync`: flush the data to stable storage before closing (and the folder at commit).
// The temporary file is created 0600 and gets its final bits only once complete.
// Errors: "无效的路径" / "无效的文件名" (Config) for a path without parent or file name; an I/O
// error naming the parent directory or the temporary file; after 16 names in a row that already
// exist, the "already exists" error naming the last one tried. Nothing is left behind on failure.
[[nodiscard]] Result<StagedWrite> stage_write(const std::filesystem::path& path, std::string_view bytes,
                                              std::optional<mode_t> mode, bool sync,
                                              const StageHooks& hooks = {});

// The rename step of a commit, for a write journal that kept only the temporary path and the
// path it staged for: renames `temp` (made by `stage_write` for `target`) over the file the stage
// resolved, without following links again. That file is read from the temporary file's folder
// and name ("{name}.tmp.{pid}.{nanos}.{counter}"); only a name that does not say it (not of that
// form, or a file name that is not UTF-8 and no longer resolves to the same folder and name) falls
// back to resolving `target` now. The folder is flushed after the rename. Does not delete `temp` on
// failure (the write journal keeps it for recovery); the error is "原子替换失败: {temp} -> {file}: ...".
[[nodiscard]] Result<void> commit_staged(const std::filesystem::path& temp, const std::filesystem::path& target);

// Stage without mode and without sync, then commit.
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);
// Stage with mode 0600, without sync, then commit.
[[nodiscard]] Result<void> atomic_write_private(const std::filesystem::path& path, std::string_view bytes);
// Creates the parent directory chain (an I/O error names the parent), then `atomic_write`.
[[nodiscard]] Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// The path that a write to `path` really replaces: symbolic links are followed (relative links
// from the link's directory; a link text with ".." is walked from the canonical parent so that
// links on the way resolve first). After 40 links the walk gives up, logs
// "软链接层数过多，按原路径写入: {path}" and answers `path` itself, so a loop is replaced by a
// regular file rather than written nowhere.
std::filesystem::path resolve_symlink_target(const std::filesystem::path& path);

// Creates `dir` with all missing ancestors (0777 reduced by the umask); an existing directory is
// fine. An empty path (the current directory) needs nothing. Errors name the directory.
[[nodiscard]] Result<void> create_parent_dirs(const std::filesystem::path& dir);

}  // namespace vevodaz::config
