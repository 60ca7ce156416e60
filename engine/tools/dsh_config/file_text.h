// Reading DeepSeek Harness's files: whole files as bytes or as UTF-8 text.
//
//   VZ_TRY(std::string text, dsh_config::read_text_or_empty(path));   // "" when the file is missing
//
// A file that is not valid UTF-8 is an I/O error naming it ("stream did not contain valid UTF-8"):
// the editors never guess at another encoding.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/error.h"

namespace vevodaz::dsh_config {

// The file's bytes; none when it does not exist (ENOENT). Other failures: AppError::io.
[[nodiscard]] Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);

// The file as text; the empty text when it does not exist. Other failures and text that is not
// UTF-8: AppError::io naming the path.
[[nodiscard]] Result<std::string> read_text_or_empty(const std::filesystem::path& path);

// `bytes` as text, or the I/O error for text that is not UTF-8 naming `path`.
[[nodiscard]] Result<std::string> as_text(const std::filesystem::path& path, std::string bytes);

}  // namespace vevodaz::dsh_config
