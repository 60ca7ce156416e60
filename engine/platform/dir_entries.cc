/*
 * Drains a directory stream one read at a time, through an installed test reader or else the
 * system's readdir. The reader is looked up again before each read, so a change of reader takes
 * effect even in the middle of a listing.
 */
#include "engine/platform/dir_entries.h"

#include <cerrno>

#include <atomic>

namespace vevodaz::platform {
namespace {

std::atomic<DirReader*> g_reader{nullptr};

}  // namespace

std::expected<std::optional<std::string>, int> system_read_dir_entry(DIR* dir) {
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  const dirent* entry = ::readdir(dir);
  if (entry != nullptr) return std::optional<std::string>(entry->d_name);
  if (errno != 0) return std::unexpected(errno);
  return std::optional<std::string>();
}

std::expected<DirEntries, std::error_code> read_dir_entries(const std::filesystem::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  DirEntries out;
  std::size_t failed_in_a_row = 0;
  while (failed_in_a_row < kMaxUnreadableInARow) {
    DirReader* reader = g_reader.load();
    auto next = reader != nullptr ? reader->next(handle) : system_read_dir_entry(handle);
    if (!next) {
      ++out.unreadable;
      ++failed_in_a_row;
      continue;
    }
    // Only consecutive failures count towards the limit: 15 failures, one good read and 15 more
    // failures do not end the loop.
    failed_in_a_row = 0;
    if (!*next) break;
    if (**next == "." || **next == "..") continue;
    out.paths.push_back(dir / **next);
  }
  ::closedir(handle);
  return out;
}

void set_dir_reader_for_testing(DirReader* reader) { g_reader.store(reader); }

}  // namespace vevodaz::platform
