// services::claude_account::read_file_bytes: a whole file as bytes, for the account files whose
// readers tell a missing file (ENOENT) apart from one that cannot be read.
//
//   auto bytes = read_file_bytes(path);
//   if (!bytes && bytes.error().code == std::errc::no_such_file_or_directory) { /* absent */ }
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "engine/core/error.h"

namespace vevodaz::services::claude_account {

// The file's bytes, or the system error of opening or reading it (a directory: EISDIR).
[[nodiscard]] std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

}  // namespace vevodaz::services::claude_account
