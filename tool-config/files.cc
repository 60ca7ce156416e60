/*
 * Replaces files atomically and narrows the permissions of the product's own data. A write first
 * settles the real target and the mode, then leaves staging and renaming to
 * `platform::replace_file` and turns its failure into a `Library` error.
 */
#include "tool-config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/platform/atomic_file.h"

namespace vevodaz::tool_config {

std::filesystem::path home_dir() { return config::get_home_dir(); }
std::filesystem::path data_dir() { return home_dir() / ".vantrel"; }

namespace files {

ToolResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, Permissions choice) {
  // The file a write really replaces: a link at `path` stays a link. Resolved once, here.
  const std::filesystem::path target = config::resolve_symlink_target(path);

  platform::AtomicFileOptions options;
  options.links = platform::LinkPolicy::ReplaceLink;
  // For models.json, process 41 and counter 3 this gives ".models.json.41.3.vantrel-tmp".
  options.temp_name = [](std::string_view name, std::uint64_t counter) {
    return fmt::format(".{}.{}.{}.vantrel-tmp", name, ::getpid(), counter);
  };
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    // The mask drops the file type and the set-id bits: 0100640 becomes 0640.
    options.mode = choice == Permissions::Private ? 0600 : (existing.st_mode & 0777);
  } else if (choice != Permissions::KeepPermissions) {
    // With KeepPermissions and no existing file the mode stays unset, which leaves it to the
    // umask.
    options.mode = 0600;
  }
  auto written = platform::replace_file(target, bytes, options);
  if (!written) {
    const auto& error = written.error();
    // Otherwise names the path the caller gave, not the link's resolved target.
    const auto& named = error.step == platform::FileWriteStep::CreateParent ? error.path : path;
    return std::unexpected(ToolConfigError::library(AppError::io(named, IoError(error.code))));
  }
  return {};
}

void tighten_own_data() {
  const auto data = data_dir();
  const auto engine = data / "vevodaz";
  // `lstat` is needed because `chmod` follows links and would alter a folder elsewhere.
  auto is_real_dir = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const auto& dir : {data, engine}) {
    if (is_real_dir(dir)) ::chmod(dir.c_str(), 0700);
  }
  if (!is_real_dir(engine)) return;
  // The error-code overloads keep iteration from throwing; the first error ends the loop.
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
