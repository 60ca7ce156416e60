/*
 * Keeps each credential as a file of its own, named after the credential, in one directory. Every
 * operation first checks the name, because it becomes part of a path. A missing entry is not a
 * failure: reading reports it as not found and removing it succeeds. Only storing creates the
 * directory, and it brings the mode to 0700 before anything is written.
 */
#include "engine/platform/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "engine/platform/atomic_file.h"

namespace vevodaz::platform {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An accepted name is exactly one path component. A "/" would lead into another directory, and a
// NUL would cut the path short at `c_str()`, so that "a\0b" would open "a".
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

CredentialError failure(std::string_view what, std::string_view name, int err) {
  return CredentialError{fmt::format("{} {}: {}", what, name, errno_text(err))};
}

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A failed open leaves -1 here, which must not be closed.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

CredentialRead FileCredentialStore::get(std::string_view name) {
  if (!valid_name(name)) {
    return {CredentialStatus::Unavailable, {}, fmt::format("invalid credential name \"{}\"", name)};
  }
  const auto path = directory_ / std::string(name);
  // With O_NOFOLLOW a symbolic link at the entry's name fails to open and is reported as
  // unavailable, not as missing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) return {CredentialStatus::NotFound, {}, {}};
    return {CredentialStatus::Unavailable, {}, failure("cannot open credential", name, err).message};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return {CredentialStatus::Unavailable, {}, failure("cannot inspect credential", name, errno).message};
  }
  // A directory can be opened read-only, so the type is checked on the open descriptor, the same
  // file that is read below.
  if (!S_ISREG(st.st_mode)) {
    return {CredentialStatus::Unavailable, {}, failure("cannot read credential", name, EISDIR).message};
  }
  std::string value;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return {CredentialStatus::Unavailable, {}, failure("cannot read credential", name, errno).message};
    }
    value.append(buf, static_cast<std::size_t>(n));
  }
  return {CredentialStatus::Found, std::move(value), {}};
}

std::expected<void, CredentialError> FileCredentialStore::set(std::string_view name, std::string_view secret) {
  if (!valid_name(name)) return std::unexpected(CredentialError{fmt::format("invalid credential name \"{}\"", name)});

  std::error_code ec;
  // `ec` is not looked at: if the parent is still missing, mkdir below fails and its error is
  // returned.
  if (directory_.has_parent_path()) std::filesystem::create_directories(directory_.parent_path(), ec);
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(failure("cannot create credential directory for", name, errno));
  }
  struct stat dst {};
  // EEXIST also covers a file or a link. lstat does not follow links, so a link to a directory is
  // refused too.
  if (::lstat(directory_.c_str(), &dst) != 0) {
    return std::unexpected(failure("cannot inspect credential directory for", name, errno));
  }
  if (!S_ISDIR(dst.st_mode)) return std::unexpected(failure("cannot use credential directory for", name, ENOTDIR));
  // The mask includes the setuid, setgid and sticky bits, so 02700 is corrected just like 0755.
  if ((dst.st_mode & 07777) != 0700 && ::chmod(directory_.c_str(), 0700) != 0) {
    return std::unexpected(failure("cannot make credential directory private for", name, errno));
  }

  // A link at the entry's name is replaced, never written through: entries are this directory's own.
  AtomicFileOptions options;
  options.mode = 0600;
  options.links = LinkPolicy::ReplaceLink;
  options.create_parents = false;
  auto written = replace_file(directory_ / std::string(name), secret, options);
  if (!written) {
    const bool creating = written.error().step == FileWriteStep::CreateTemp;
    return std::unexpected(failure(creating ? "cannot create credential" : "cannot write credential", name,
                                   written.error().code.value()));
  }
  return {};
}

std::expected<void, CredentialError> FileCredentialStore::remove(std::string_view name) {
  if (!valid_name(name)) return std::unexpected(CredentialError{fmt::format("invalid credential name \"{}\"", name)});
  const auto path = directory_ / std::string(name);
  // unlink removes a link itself, not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(failure("cannot remove credential", name, errno));
  }
  return {};
}

}  // namespace vevodaz::platform
