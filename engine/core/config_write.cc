#include "engine/core/config_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "engine/core/log.h"

namespace vevodaz::config {

std::atomic<std::uint64_t> TEMP_COUNTER{0};

namespace {

namespace fs = std::filesystem;

constexpr int kMaxTempAttempts = 16;
constexpr int kMaxSymlinkHops = 40;

std::atomic<StageClock> g_stage_clock{nullptr};
std::atomic<StageCreatedHook> g_stage_created_hook{nullptr};

std::uint64_t now_nanos() {
  if (StageClock clock = g_stage_clock.load()) return clock();
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

IoError last_errno() { return IoError::from_errno(errno); }

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

bool has_dot_dot(const fs::path& p) {
  for (const auto& c : p) {
    if (c == "..") return true;
  }
  return false;
}

// A link text with ".." resolved from the canonical form of the link's directory: every ".."
// first canonicalizes what was built so far, so a link on the way is followed before stepping up.
fs::path walk_from_canonical(const fs::path& canonical_parent, const fs::path& link_text) {
  fs::path built = canonical_parent;
  for (const auto& c : link_text) {
    if (c.empty() || c == ".") continue;
    if (c == "/") {
      built /= "/";
    } else if (c == "..") {
      std::error_code ec;
      fs::path canonical = fs::canonical(built, ec);
      if (!ec) built = canonical;
      built = built.has_relative_path() ? built.parent_path() : built;
    } else {
      built /= c;
    }
  }
  return built;
}

// Is the file name usable for a target and its temporary sibling?
bool valid_file_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// Writes all of `bytes`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void set_stage_clock_for_testing(StageClock clock) { g_stage_clock.store(clock); }

void set_stage_created_hook_for_testing(StageCreatedHook hook) { g_stage_created_hook.store(hook); }

fs::path resolve_symlink_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path link_text = fs::read_symlink(current, ec);
    if (ec) return current;
    fs::path parent = current.parent_path();
    if (link_text.is_absolute()) {
      current = link_text;
    } else if (parent.empty()) {
      current = link_text;
    } else if (!has_dot_dot(link_text)) {
      current = parent / link_text;
    } else {
      fs::path canonical_parent = fs::canonical(parent, ec);
      current = ec ? parent / link_text : walk_from_canonical(canonical_parent, link_text);
    }
    if (++hops >= kMaxSymlinkHops) {
      log::get("config")->warn("软链接层数过多，按原路径写入: {}", path_display(path));
      return path;
    }
  }
}

Result<void> create_parent_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::io(dir, ec));
  // create_directories reports success for an existing non-directory in some library versions.
  if (!fs::is_directory(dir, ec)) return std::unexpected(AppError::io(dir, IoError::from_errno(ENOTDIR)));
  return {};
}

Result<StagedWrite> stage_write(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode,
                                bool sync) {
  fs::path target = resolve_symlink_target(path);
  if (!target.has_relative_path()) return std::unexpected(AppError::config("无效的路径"));
  fs::path parent = target.parent_path();
  VZ_TRY_VOID(create_parent_dirs(parent));
  fs::path name = target.filename();
  if (!valid_file_name(name)) return std::unexpected(AppError::config("无效的文件名"));

  // An existing target may hold secrets: its replacement is written owner-only and only gets the
  // target's (possibly wider) bits once complete. A new file is created as the umask allows.
  struct stat target_st {};
  const bool target_exists = ::stat(target.c_str(), &target_st) == 0;
  const mode_t create_mode = mode ? *mode : target_exists ? 0600 : 0666;

  const std::string prefix = fmt::format("{}.tmp.{}.{}.", path_display(name), ::getpid(), now_nanos());
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    temp = parent / (prefix + std::to_string(TEMP_COUNTER.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd >= 0) break;
    if (errno != EEXIST) return std::unexpected(AppError::io(temp, last_errno()));
  }
  if (fd < 0) return std::unexpected(AppError::io(temp, IoError::from_errno(EEXIST)));
  if (StageCreatedHook hook = g_stage_created_hook.load()) hook(temp);

  if (!write_all(fd, bytes) || (sync && ::fsync(fd) != 0)) {
    IoError error = last_errno();
    ::close(fd);
    remove_quietly(temp);
    return std::unexpected(AppError::io(temp, error));
  }
  if (mode) {
    if (::fchmod(fd, *mode & 07777) != 0) {
      IoError error = last_errno();
      ::close(fd);
      remove_quietly(temp);
      return std::unexpected(AppError::io(temp, error));
    }
  } else if (target_exists) {
    // Best effort: when this fails the file keeps its owner-only creation mode.
    (void)::fchmod(fd, target_st.st_mode & 07777);
  }
  if (::close(fd) != 0) {
    IoError error = last_errno();
    remove_quietly(temp);
    return std::unexpected(AppError::io(temp, error));
  }
  return StagedWrite(std::move(temp), std::move(target));
}

Result<void> commit_staged(const fs::path& temp, const fs::path& target) {
  fs::path resolved = resolve_symlink_target(target);
  if (::rename(temp.c_str(), resolved.c_str()) != 0) {
    return std::unexpected(AppError::io_context(
        fmt::format("原子替换失败: {} -> {}", path_display(temp), path_display(resolved)), last_errno()));
  }
  return {};
}

Result<void> StagedWrite::commit() && {
  auto result = commit_staged(temp_, target_);
  if (!result) remove_quietly(temp_);
  return result;
}

void StagedWrite::discard() && { remove_quietly(temp_); }

Result<void> atomic_write(const fs::path& path, std::string_view bytes) {
  VZ_TRY(StagedWrite staged, stage_write(path, bytes, std::nullopt, false));
  return std::move(staged).commit();
}

Result<void> atomic_write_private(const fs::path& path, std::string_view bytes) {
  VZ_TRY(StagedWrite staged, stage_write(path, bytes, 0600, false));
  return std::move(staged).commit();
}

Result<void> write_text_file(const fs::path& path, std::string_view text) {
  VZ_TRY_VOID(create_parent_dirs(path.parent_path()));
  return atomic_write(path, text);
}

}  // namespace vevodaz::config
