// deepseek: taking our API keys back out of DeepSeek Harness's credentials file, under the tool's
// own lock file.
//
//   deepseek::reference("my-key");                     // "VANTREL_DSH_MY_KEY"
//   VZ_TRY_VOID(deepseek::forget_key(provider.id));    // the key of one provider we delete
//   VZ_TRY_VOID(deepseek::forget_keys_left_of(id));    // and every "<ref>_<32 hex>" left beside it
//
// The credentials file is ".credentials.yaml" in DeepSeek Harness's data directory
// (dsh_config::data_dir: the settings' override, else $DSH_HOME, else ~/.dsh); its top-level
// "refs" maps reference names to key values (tags on "refs" and on its keys are looked through).
// Only the entries named here are removed; when one is, the whole document is written back through
// our YAML writer (a quoted "123" stays a string) as a private file (0600), so the file's comments
// and layout are not kept. Nothing is written when nothing matches.
//
// A missing credentials file, a "refs" that is absent or not a mapping, and a reference that is
// not there all succeed without writing. A file that exists but cannot be looked at or read is an
// error naming it: a key is never reported gone while it may still be there.
//
// The edit holds "<file>.lock" (see `Lock`) from before the read until after the write. A lock that
// another live writer holds fails at once with "DeepSeek Harness is saving its configuration;
// retry shortly", the file untouched; nothing waits or retries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/tools/dsh_config/transaction.h"
#include "tool-config/error.h"

namespace vevodaz::tool_config::deepseek {

// What a busy lock answers (a `Failed` error).
inline constexpr std::string_view kBusy = "DeepSeek Harness is saving its configuration; retry shortly";

// "VANTREL_DSH_" followed by `id` with every "-" made "_" and ASCII letters upper-cased.
std::string reference(std::string_view id);

// Removes the reference of provider `id` from "refs". Errors: `Failed` kBusy; `Failed`
// "DeepSeek Harness credentials: <reader's or writer's message>"; `Library` with AppError::io
// naming the credentials file (its metadata or its text could not be read) or the lock file.
[[nodiscard]] ToolResult<void> forget_key(std::string_view id);

// `forget_key`, also removing every left-over reference of `id`: the reference name, "_" and
// exactly 32 ASCII hexadecimal digits (either case). Same errors.
[[nodiscard]] ToolResult<void> forget_keys_left_of(std::string_view id);

// The lock file that guards one of DeepSeek Harness's files: the guarded path with ".lock"
// appended, holding the owner's process id in decimal and a line feed. The file exists exactly
// while the `Lock` lives (unless the process dies holding it); dropping the `Lock` deletes it,
// ignoring a failed deletion. Move-only.
class Lock {
 public:
  // Takes the lock of the file at `guarded`. An existing lock file is taken over only when it is
  // stale: its owner is gone (the id 0, or "ps -p <id> -o pid=" exits non-zero or prints nothing;
  // a text that is not a 32-bit number, or a "ps" that cannot be run, says nothing), or it was last
  // modified more than 600 seconds before `clock`'s wall time (a time that cannot be read or lies
  // ahead says nothing). Errors: `Failed` kBusy; `Library` with AppError::io naming the lock file.
  [[nodiscard]] static ToolResult<Lock> take(const std::filesystem::path& guarded,
                                             const Clock& clock = Clock::system());
  // Creates the lock file `lock_path` itself, exclusively, with permission 0666 less the umask.
  // Errors: AppError::io naming it (an existing file: `already_exists`), nothing left behind.
  [[nodiscard]] static Result<Lock> create(const std::filesystem::path& lock_path);

  const std::filesystem::path& path() const { return file_.path(); }

 private:
  explicit Lock(dsh_config::FileLock file) : file_(std::move(file)) {}
  dsh_config::FileLock file_;  // deletes the file when dropped
};

}  // namespace vevodaz::tool_config::deepseek
