// Replacing a file whole, safely: the one way this system writes a file that someone may read.
//
//   // A private file, written through a link at `path`, flushed to disk, ending 0600:
//   platform::AtomicFileOptions opts;
//   opts.mode = 0600;
//   if (auto r = platform::replace_file(path, secret, opts); !r) report(r.error().to_string());
//
//   // Two steps, for callers that write several files and publish them together:
//   auto staged = platform::stage_file(path, bytes, opts);    // the target is untouched
//   if (!staged) return fail(staged.error());
//   if (auto r = platform::commit_file(*staged, opts); !r) { platform::discard_file(*staged); ... }
//
// What every write promises:
// - The new bytes go into a new temporary file beside the file finally replaced, with a name no
//   other writer can hold: created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW), trying up to 16
//   names. A name that exists is never opened, truncated or removed, so two writers of one file,
//   in one process or two, never touch each other's temporary files.
// - The temporary file is created 0600 and keeps that until it is complete; only then does it get
//   its final bits (below). New content is never readable more widely than its final mode, and
//   never by another user while it is being written.
// - Unless `durable` is off, the file's data is flushed (fsync) before the rename and the
//   directory is flushed after it, so after a crash the path holds the old file or the new one.
// - One rename replaces the target: a reader sees the old file or the whole new one.
// - After a failure before the rename, the target is unchanged and no temporary file is left.
//
// Final mode: `mode` when given, set exactly (the umask does not apply); otherwise the replaced
// file's permission bits; otherwise (a new file) 0666 less the process umask.
//
// Links: by default a symbolic link at the path (and a chain of them) is followed once, when the
// file is staged, and the file it finally names is replaced; the link stays a link. With
// `LinkPolicy::ReplaceLink` the path itself is replaced: a link there becomes a regular file and
// whatever it pointed to is left alone.
//
// No lock is taken: callers that read, modify and write one file serialise that themselves.
// Everything here is thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vevodaz::platform {

enum class LinkPolicy {
  Follow,       // replace the file a link at the path finally points to
  ReplaceLink,  // replace whatever is at the path itself; never write through a link
};

// Which step failed, and on what.
enum class FileWriteStep {
  InvalidPath,   // the path has no file part ("/", "", ".", "..")
  CreateParent,  // creating the missing parent folders; `path` is the folder
  CreateTemp,    // creating the temporary file; `path` is the last name tried
  Write,         // writing, flushing, setting the mode or closing the temporary file
  Rename,        // renaming the temporary file over the target; the target is unchanged
  SyncDirectory, // flushing the folder after the rename: the target IS already replaced
};

struct FileWriteError {
  FileWriteStep step = FileWriteStep::Write;
  std::filesystem::path path;  // the folder, temporary file or target concerned
  std::error_code code;        // a system error (generic category)

  // "{what failed} {path}: {system text}", e.g. "cannot write temporary file /a/.x.tmp.1.2.3: No space left on device".
  std::string to_string() const;
};

struct AtomicFileOptions {
  // Exact final permission bits; see "Final mode" above.
  std::optional<mode_t> mode;
  LinkPolicy links = LinkPolicy::Follow;
  // Create missing parent folders (0777 less the umask). Off: a missing folder is a CreateTemp error.
  bool create_parents = true;
  // Flush file and folder to stable storage (see above). Off only where a caller documents why.
  bool durable = true;

  // The temporary file's name for one attempt, from the target's file name (as UTF-8, bad bytes
  // replaced) and this attempt's counter value. Empty: "{name}.tmp.{pid}.{nanos}.{counter}", the
  // nanoseconds since the Unix epoch taken once per call from `clock`.
  std::function<std::string(std::string_view name, std::uint64_t counter)> temp_name;
  // Counter giving each attempt its value (fetch_add(1) per attempt). Null: this module's own
  // process-wide counter. The pointee must outlive the call.
  std::atomic<std::uint64_t>* counter = nullptr;
  // Nanoseconds since the Unix epoch for the default name. Empty: the system clock.
  std::function<std::uint64_t()> clock;
  // Called with the temporary path right after the file is created, before any byte is written
  // (tests look at what the file is like while it fills). Empty: nothing is called.
  std::function<void(const std::filesystem::path& temp)> on_temp_created;
};

// A complete temporary file waiting to replace `target`. A plain value: nothing happens when it
// is dropped, so a write journal can keep the paths across a crash. End it with `commit_file` or
// `discard_file`.
struct StagedFile {
  std::filesystem::path temp;    // beside `target`
  std::filesystem::path target;  // the path the rename replaces (links already resolved)
  bool link_loop = false;        // following links gave up (see resolve_write_target)
};

// The path a write to `path` really replaces when links are followed: symbolic links are followed
// (relative link texts from the link's folder; a text with ".." is walked from the canonical folder
// so links on the way resolve first). After 40 links the walk gives up and answers `path` itself
// with `link_loop` set, so a loop is replaced by a regular file rather than written nowhere.
struct WriteTarget {
  std::filesystem::path path;
  bool link_loop = false;
};
WriteTarget resolve_write_target(const std::filesystem::path& path);

// Writes `bytes` into a new temporary file beside the target (see above) and gives it its final
// mode. The target is not touched. Errors: InvalidPath, CreateParent, CreateTemp (after 16 names
// that exist: EEXIST naming the last), Write; nothing is left behind on any of them.
[[nodiscard]] std::expected<StagedFile, FileWriteError> stage_file(const std::filesystem::path& path,
                                                                   std::string_view bytes,
                                                                   const AtomicFileOptions& options = {});

// Renames `staged.temp` over `staged.target` exactly as staged (links are NOT resolved again, so
// the destination cannot move between stage and commit), then flushes the folder when
// `options.durable`. Errors: Rename (the temporary file is left for the caller to discard or
// keep), SyncDirectory (the target is already replaced). Only `durable` of `options` is used.
[[nodiscard]] std::expected<void, FileWriteError> commit_file(const StagedFile& staged,
                                                              const AtomicFileOptions& options = {});

// Removes the temporary file of `staged`; errors are ignored.
void discard_file(const StagedFile& staged);

// Removes the temporary files that writes to `path` (links followed, as `stage_file` follows them)
// left beside their target when their process died between staging and commit: regular files of
// this user, in the target's folder, named exactly "{name}.tmp.{pid}.{nanos}.{counter}" (the
// default name, for the target's name) whose process id is not a running process. A running
// process (this one included) may be in the middle of a write, so its files stay, as does every
// other name. Best effort: nothing is reported; returns the files removed.
std::vector<std::filesystem::path> remove_orphaned_temp_files(const std::filesystem::path& path);

// Writes all of `bytes` to the open file `fd`, retrying short writes and interruptions. False, with
// errno set, on failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// `stage_file` then `commit_file`; a failed commit removes the temporary file.
[[nodiscard]] std::expected<void, FileWriteError> replace_file(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               const AtomicFileOptions& options = {});

}  // namespace vevodaz::platform
