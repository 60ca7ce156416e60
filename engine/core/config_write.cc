#include "engine/core/config_write.h"

#include <string>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/platform/atomic_file.h"

namespace vevodaz::config {

std::atomic<std::uint64_t> TEMP_COUNTER{0};

namespace {

namespace fs = std::filesystem;

// Is the file name usable for a target and its temporary sibling?
bool valid_file_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The file name a temporary name "{name}.tmp.{pid}.{nanos}.{counter}" was made for; none when the
// name is not of that form.
std::optional<std::string> staged_for(const std::string& temp_name) {
  std::string_view rest = temp_name;
  for (int part = 0; part < 3; ++part) {
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || !all_digits(rest.substr(dot + 1))) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  if (!rest.ends_with(".tmp") || rest.size() == 4) return std::nullopt;
  return std::string(rest.substr(0, rest.size() - 4));
}

AppError rename_error(const fs::path& temp, const fs::path& target, IoError error) {
  return AppError::io_context(fmt::format("原子替换失败: {} -> {}", path_display(temp), path_display(target)),
                              std::move(error));
}

// Renames `temp` over exactly `target`; with `sync` the folder is flushed afterwards. A folder
// that cannot be flushed is only logged: the new file is already in place, and a caller told
// otherwise would retry a rename whose temporary file is gone.
Result<void> rename_into_place(const fs::path& temp, const fs::path& target, bool sync) {
  platform::AtomicFileOptions options;
  options.durable = sync;
  auto done = platform::commit_file(platform::StagedFile{temp, target}, options);
  if (done) return {};
  if (done.error().step == platform::FileWriteStep::SyncDirectory) {
    log::get("config")->warn("文件已替换，但目录未能刷新到磁盘: {}", done.error().to_string());
    return {};
  }
  return std::unexpected(rename_error(temp, target, IoError(done.error().code)));
}

}  // namespace

fs::path resolve_symlink_target(const fs::path& path) {
  platform::WriteTarget resolved = platform::resolve_write_target(path);
  if (resolved.link_loop) log::get("config")->warn("软链接层数过多，按原路径写入: {}", path_display(path));
  return std::move(resolved.path);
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
                                bool sync, const StageHooks& hooks) {
  fs::path target = resolve_symlink_target(path);
  if (!target.has_relative_path()) return std::unexpected(AppError::config("无效的路径"));
  VZ_TRY_VOID(create_parent_dirs(target.parent_path()));
  if (!valid_file_name(target.filename())) return std::unexpected(AppError::config("无效的文件名"));

  // Links are resolved above (with the loop warning); the primitive replaces exactly `target`.
  platform::AtomicFileOptions options;
  options.mode = mode;
  options.links = platform::LinkPolicy::ReplaceLink;
  options.create_parents = false;
  options.durable = sync;
  options.counter = &TEMP_COUNTER;
  options.clock = hooks.clock;
  options.on_temp_created = hooks.on_created;
  auto staged = platform::stage_file(target, bytes, options);
  if (!staged) return std::unexpected(AppError::io(staged.error().path, IoError(staged.error().code)));
  return StagedWrite(std::move(staged->temp), std::move(target), sync);
}

Result<void> commit_staged(const fs::path& temp, const fs::path& target) {
  fs::path destination;
  if (auto name = staged_for(path_display(temp.filename()))) {
    destination = temp.parent_path() / *name;
    // A name that is not UTF-8 was written into the temporary name with replacement characters:
    // the real name is the one `target` resolves to, if that is still the file staged for.
    if (name->find("\xEF\xBF\xBD") != std::string::npos) {
      fs::path resolved = resolve_symlink_target(target);
      if (resolved.parent_path() == temp.parent_path() && path_display(resolved.filename()) == *name) {
        destination = std::move(resolved);
      }
    }
  } else {
    destination = resolve_symlink_target(target);
  }
  return rename_into_place(temp, destination, true);
}

Result<void> StagedWrite::commit() && {
  auto done = rename_into_place(temp_, target_, sync_);
  if (!done) platform::discard_file(platform::StagedFile{temp_, target_});
  return done;
}

void StagedWrite::discard() && { platform::discard_file(platform::StagedFile{temp_, target_}); }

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
