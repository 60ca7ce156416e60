#include "desktop/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "desktop/app_config.h"
#include "engine/formats/text/utf8.h"
#include "engine/platform/atomic_file.h"
#include "engine/platform/paths.h"

namespace vevodaz::desktop {

namespace fs = std::filesystem;

bool valid_credential_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

CredentialStore CredentialStore::for_this_user() {
  auto base = platform::app_data_dir();
  if (!base) return CredentialStore(std::nullopt);
  return CredentialStore(*base / std::string(bundle_id()));
}

std::expected<void, std::string_view> CredentialStore::ensure_dir() const {
  std::error_code ec;
  fs::create_directories(*dir_, ec);
  if (ec) return std::unexpected(kCredentialDirUnavailable);
  struct stat st{};
  if (::stat(dir_->c_str(), &st) != 0) return std::unexpected(kCredentialDirUnavailable);
  if (::chmod(dir_->c_str(), 0700) != 0) return std::unexpected(kCredentialDirPermissionFailed);
  return {};
}

std::expected<fs::path, std::string_view> CredentialStore::store_path(std::string_view name) const {
  if (!valid_credential_name(name)) return std::unexpected(kCredentialNameInvalid);
  return *dir_ / fmt::format("{}.json", name);
}

void CredentialStore::remove_old_token_file() const { ::unlink((*dir_ / "access-token").c_str()); }

bool CredentialStore::available() const { return dir_ && ensure_dir().has_value(); }

std::expected<std::optional<std::string>, std::string_view> CredentialStore::read(std::string_view name) const {
  if (!dir_) return std::unexpected(kCredentialPathUnavailable);
  auto path = store_path(name);
  if (!path) return std::unexpected(path.error());

  // Look first without opening, so that a pipe or a device is never opened; then open without
  // following a link and check that the descriptor is the regular file we looked at. The mode fix
  // and the read both go through that one descriptor, never through the path again.
  struct stat before{};
  if (::lstat(path->c_str(), &before) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(kCredentialReadFailed);
  }
  if (!S_ISREG(before.st_mode)) return std::unexpected(kCredentialReadFailed);
  if (before_open_) before_open_(*path);
  int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(kCredentialReadFailed);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    ::close(fd);
    return std::unexpected(kCredentialReadFailed);
  }
  (void)::fchmod(fd, 0600);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(kCredentialReadFailed);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!formats::text::is_valid_utf8(text)) return std::unexpected(kCredentialReadFailed);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string_view> CredentialStore::write(std::string_view name, std::string_view secret) const {
  if (!dir_) return std::unexpected(kCredentialPathUnavailable);
  if (secret.empty()) return std::unexpected(kCredentialEmptySecret);
  if (auto r = ensure_dir(); !r) return r;
  auto path = store_path(name);
  if (!path) return std::unexpected(path.error());

  // The temporary file is ".<name>.tmp-<pid>-<nanoseconds since the epoch>", created exclusively
  // 0600 beside the credential; the rename replaces a link at the credential's name, never follows it.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) nanos = 0;
  const std::string temp = fmt::format(".{}.tmp-{}-{}", name, static_cast<long>(::getpid()), nanos);
  platform::AtomicFileOptions options;
  options.mode = 0600;
  options.links = platform::LinkPolicy::ReplaceLink;
  options.create_parents = false;
  // One name only: if it exists, the write fails rather than trying another.
  options.temp_name = [&temp](std::string_view, std::uint64_t) { return temp; };
  auto written = platform::replace_file(*path, secret, options);
  // A failed flush of the directory comes after the rename: the credential is written.
  if (!written && written.error().step != platform::FileWriteStep::SyncDirectory)
    return std::unexpected(kCredentialWriteFailed);
  if (name == "tokens") remove_old_token_file();
  return {};
}

std::expected<void, std::string_view> CredentialStore::remove(std::string_view name) const {
  if (!dir_) return std::unexpected(kCredentialPathUnavailable);
  auto path = store_path(name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(kCredentialDeleteFailed);
  if (name == "tokens") remove_old_token_file();
  return {};
}

}  // namespace vevodaz::desktop
