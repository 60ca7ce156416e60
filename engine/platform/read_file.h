// Reading a whole file whose absence is an ordinary answer, not an error.
//
//   VZ_TRY(std::optional<std::string> bytes, platform::read_file_if_present(path));
//   if (!bytes) { /* no such file */ }
//
// Only "not found" (ENOENT) reads as no file; every other failure (a directory in its place, a
// link loop, permissions, an I/O error) is `AppError::io` naming the path. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/error.h"

namespace vevodaz::platform {

[[nodiscard]] Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace vevodaz::platform
