#include "tool-config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/core/config.h"
#include "engine/core/config_write.h"

namespace vevodaz::tool_config {

std::filesystem::path home_dir() { return config::get_home_dir(); }
std::filesystem::path data_dir() { return home_dir() / ".vantrel"; }

namespace files {
namespace {

std::unexpected<ToolConfigError> io_error(const std::filesystem::path& path, int err) {
  return std::unexpected(ToolConfigError::library(AppError::io(path, IoError::from_errno(err))));
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::string name = target.has_filename() ? path_display(target.filename()) : std::string();
  return target.parent_path() / ("." + name + "." + std::to_string(::getpid()) + ".vantrel-tmp");
}

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ToolResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, Permissions choice) {
  // The file a write really replaces: a link at `path` stays a link.
  const std::filesystem::path target = config::resolve_symlink_target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ToolConfigError::library(AppError::io(target.parent_path(), ec)));
  }

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // A temporary file that will end with fixed bits, or that stands in for an existing file, is
  // created owner-only so no new content is ever readable more widely than its final mode.
  const bool fixed_mode = exists || choice != Permissions::KeepPermissions;
  const auto temp = temp_path_for(target);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fixed_mode ? 0600 : 0666);
  if (fd < 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return io_error(path, err);
  }
  int err = 0;
  bool ok = write_all(fd, bytes, err);
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  if (ok && fixed_mode) {
    mode_t mode = 0600;
    if (exists && choice != Permissions::Private) mode = existing.st_mode & 0777;
    if (::fchmod(fd, mode) != 0) ok = false, err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false, err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return io_error(path, err);
  }
  return {};
}

void tighten_own_data() {
  const auto data = data_dir();
  const auto engine = data / "vevodaz";
  auto is_real_dir = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const auto& dir : {data, engine}) {
    if (is_real_dir(dir)) ::chmod(dir.c_str(), 0700);
  }
  if (!is_real_dir(engine)) return;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(engine, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("vevodaz.db")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(it->path().c_str(), 0600);
  }
}

}  // namespace files
}  // namespace vevodaz::tool_config
