#include "engine/database/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vevodaz::database::detail {

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto pec = create_private_directories(dir.parent_path())) return pec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

namespace {

std::error_code refused() { return std::make_error_code(std::errc::operation_not_permitted); }

// What a database file may be: a regular file of this user.
std::error_code check_own_regular_file(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return refused();
  return {};
}

// `path` is a symbolic link: followed (as SQLite follows it) when it ends at an existing regular
// file of this user, which is then tightened to 0600. Nothing is created at a dangling link, and a
// target of any other kind or owner is never opened.
std::error_code make_linked_file_private(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return {errno, std::generic_category()};
  if (auto ec = check_own_regular_file(target)) return ec;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {errno, std::generic_category()};
  // The file opened must be the one checked (the link may have been pointed elsewhere since).
  struct stat opened {};
  std::error_code ec;
  if (::fstat(fd, &opened) != 0) {
    ec = {errno, std::generic_category()};
  } else if (opened.st_dev != target.st_dev || opened.st_ino != target.st_ino) {
    ec = refused();
  } else if (auto kind = check_own_regular_file(opened)) {
    ec = kind;
  } else if (::fchmod(fd, 0600) != 0) {
    ec = {errno, std::generic_category()};
  }
  ::close(fd);
  return ec;
}

}  // namespace

std::error_code make_private_file(const std::filesystem::path& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return make_linked_file_private(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return {err, std::generic_category()};
  return {};
}

std::error_code tighten_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return {err, std::generic_category()};
  return {};
}

}  // namespace vevodaz::database::detail
