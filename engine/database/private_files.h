// Private files and folders: the database holds API keys, so its folder, file and backups are
// readable by the owner only. Internal to the database module.
#pragma once

#include <filesystem>
#include <system_error>

namespace vevodaz::database::detail {

// Creates `dir` and its missing ancestors, each new one 0700 (existing folders are left alone).
std::error_code create_private_directories(const std::filesystem::path& dir);

// Creates `path` 0600 when missing (before SQLite would create it 0644) and tightens an existing
// file to 0600. A final symbolic link (a user who moved the database and left a link) is followed
// only to an existing regular file this user owns; a link to anything else (a directory, a
// device, another user's file) or a dangling one is refused and nothing is created or changed.
std::error_code make_private_file(const std::filesystem::path& path);

// Tightens `path` to 0600 when it exists (it is never created); a missing file is no error. A
// final symbolic link is refused.
std::error_code tighten_private_file(const std::filesystem::path& path);

}  // namespace vevodaz::database::detail
