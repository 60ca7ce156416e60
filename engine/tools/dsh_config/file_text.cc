/*
 * Reads whole files and lets only valid UTF-8 through as text, keeping a missing file apart from a
 * failed read.
 */
#include "engine/tools/dsh_config/file_text.h"

#include <system_error>

#include "engine/formats/text/utf8.h"
#include "engine/platform/read_file.h"

namespace vevodaz::dsh_config {

Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
  return platform::read_file_if_present(path);
}

Result<std::string> as_text(const std::filesystem::path& path, std::string bytes) {
  if (!formats::text::is_valid_utf8(bytes)) {
    return std::unexpected(AppError::io(
        path, IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8")));
  }
  return bytes;
}

Result<std::string> read_text_or_empty(const std::filesystem::path& path) {
  VZ_TRY(auto bytes, read_bytes(path));
  // From here on a missing file and an empty one look the same; a caller that must tell them apart
  // needs read_bytes.
  if (!bytes) return std::string();
  return as_text(path, std::move(*bytes));
}

}  // namespace vevodaz::dsh_config
