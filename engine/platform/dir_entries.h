// Reading a directory's entries to the end, past the ones the system fails to read.
//
//   auto entries = platform::read_dir_entries(backups);
//   if (!entries) return;                      // the directory itself could not be opened
//   for (const auto& p : entries->paths) ...   // every entry that could be read
//
// For sweeps and prunes that look at every entry: one entry the system cannot read (a damaged
// directory block, a network file system's hiccup) is skipped and counted, and reading goes on
// with the next. Only a directory that fails kMaxUnreadableInARow reads in a row, which no longer
// yields entries at all, ends the reading early. "." and ".." are left out. Thread-safe.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vevodaz::platform {

inline constexpr std::size_t kMaxUnreadableInARow = 16;

struct DirEntries {
  std::vector<std::filesystem::path> paths;  // in the order the directory gave them
  std::size_t unreadable = 0;                // reads that failed and were skipped
};

// The directory's entries; the error of opening it (a missing directory included).
[[nodiscard]] std::expected<DirEntries, std::error_code> read_dir_entries(const std::filesystem::path& dir);

// One read of an open directory: the next entry's name, none at the end, or the errno of a read
// that failed.
class DirReader {
 public:
  virtual ~DirReader() = default;
  virtual std::expected<std::optional<std::string>, int> next(DIR* dir) = 0;
};

// Test support: every read goes to `reader` until called again with nullptr (the system's
// readdir). The reader must outlive its installation.
void set_dir_reader_for_testing(DirReader* reader);

// The system's read (readdir), for test readers that fail some reads and pass the others on.
std::expected<std::optional<std::string>, int> system_read_dir_entry(DIR* dir);

}  // namespace vevodaz::platform
