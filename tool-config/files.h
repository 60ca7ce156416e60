// The layer's own file writes and the product's data directories.
//
//   VZ_TRY_VOID(files::atomic_write(path, bytes, files::Permissions::PrivateWhenNew));
//   files::tighten_own_data();            // after the handle is open; never fails
//   auto record = files::data_dir() / "cursor-byok.json";
//
// `atomic_write` stages the bytes in a new ".{name}.{pid}.{counter}.vantrel-tmp" beside the file it
// finally replaces (created exclusively and owner-only; a name another writer holds is skipped,
// never removed), flushes them to disk and renames the temporary file over it, flushing the folder
// too, so a reader sees the old file or the whole new one. A symbolic link at the path is followed:
// the file it points to is replaced and the link stays a link, so dotfiles kept under a link
// manager stay managed. On failure no temporary file is left and the target is untouched. No
// lock is taken: two writers of one path never harm each other's files, and the last rename wins.
#pragma once

#include <filesystem>
#include <string_view>

#include "tool-config/error.h"

namespace vevodaz::tool_config {

// The user's home directory as this layer sees it: "VEVODAZ_TEST_HOME" when set and not blank,
// else the operating system's home, else ".".
std::filesystem::path home_dir();
// The product data directory: home_dir() / ".vantrel". Creates nothing.
std::filesystem::path data_dir();

namespace files {

enum class Permissions {
  // An existing file keeps its permission bits; a new file gets 0666 reduced by the umask.
  KeepPermissions = 0,
  // An existing file keeps its permission bits; a new file gets 0600.
  PrivateWhenNew = 1,
  // The file always ends 0600.
  Private = 2,
};

// Writes all of `bytes` to `path` (creating missing parent folders). Errors are `Library` with
// the engine's I/O error naming the target, or the parent folder when creating it failed.
[[nodiscard]] ToolResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                            Permissions choice);

// Restricts the data directory and its "vevodaz" engine folder to 0700 and the engine's
// "vevodaz.db*" regular files to 0600. Links are never followed; every failure is ignored.
void tighten_own_data();

}  // namespace files
}  // namespace vevodaz::tool_config
