/*
 * Reads a whole file into memory in chunks of up to 64 KiB, closing the descriptor on both the
 * error path and the normal one.
 */
#include "engine/platform/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vevodaz::platform {

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      IoError error = IoError::from_errno(errno);
      ::close(fd);
      return std::unexpected(AppError::io(path, error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty file gives an empty string, which stays distinct from no file.
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace vevodaz::platform
