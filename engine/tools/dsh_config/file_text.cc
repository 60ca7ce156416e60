#include "engine/tools/dsh_config/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/formats/text/utf8.h"

namespace vevodaz::dsh_config {

Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      IoError error = IoError::from_errno(errno);
      ::close(fd);
      return std::unexpected(AppError::io(path, error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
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
  if (!bytes) return std::string();
  return as_text(path, std::move(*bytes));
}

}  // namespace vevodaz::dsh_config
