#include "engine/tools/mcode_config/commit.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/config_write.h"
#include "engine/core/sync_utils.h"
#include "engine/tools/dsh_config/file_text.h"

namespace vevodaz::mcode_config {
namespace {

// A file's bytes, or none when there is no file.
using Content = std::optional<std::string>;

// The permission bits of the file `path` names; none when there is none.
std::optional<mode_t> mode_of(const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// Puts the previous state back: the bytes with the mode they had (0600 when it is unknown), or no
// file at all.
Result<void> restore(const std::filesystem::path& path, const std::filesystem::path& target, const Content& previous,
                     std::optional<mode_t> previous_mode) {
  if (!previous) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(AppError::io(target, IoError(ec)));
    return {};
  }
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, *previous, previous_mode.value_or(0600), false));
  return std::move(staged).commit();
}

}  // namespace

Result<void> write_and_commit(const std::filesystem::path& path, const FileEdit& edit, const CommitStep& step) {
  const std::filesystem::path target = config::resolve_symlink_target(path);
  VZ_TRY(Content previous, dsh_config::read_bytes(path));
  // The edit may write the file with a mode of its own; a rollback gives back the one it had.
  const std::optional<mode_t> previous_mode = previous ? mode_of(target) : std::nullopt;
  std::optional<Content> written;  // none: not captured yet

  auto rollback = [&]() -> Result<void> {
    if (written) {
      VZ_TRY(Content now, dsh_config::read_bytes(path));
      if (now != *written) {
        return std::unexpected(AppError::concurrency(
            fmt::format("Config changed after Vevodaz wrote it; refusing to roll back {}", path_display(path))));
      }
    }
    return restore(path, target, previous, previous_mode);
  };
  auto roll_back_after = [&](AppError error) -> Result<void> {
    auto restored = rollback();
    if (restored) return std::unexpected(std::move(error));
    return std::unexpected(AppError::message(fmt::format("Config update failed ({}); restoring {} also failed: {}",
                                                         error.to_string(), path_display(path),
                                                         restored.error().to_string())));
  };

  auto outcome = sync_utils::run_guarded([&]() -> Result<void> {
    VZ_TRY_VOID(edit());
    auto captured = dsh_config::read_bytes(path);
    if (!captured) return roll_back_after(std::move(captured).error());
    written = std::move(*captured);
    if (!step) return {};
    auto stepped = step();
    if (stepped) return {};
    return roll_back_after(std::move(stepped).error());
  });
  return sync_utils::resume_after_rollback(std::move(outcome), rollback);
}

}  // namespace vevodaz::mcode_config
