// The front end's files as compiled into the executable: gzip-compressed, keyed by absolute path.
//
//   auto file = assets::find("/index.html");          // exact path only
//   auto served = assets::resolve("/settings");        // the lookup order of the asset protocol
//   if (served) respond(served->path, assets::inflate(*served));
//
// The table itself is generated at build time from the front end's output folder.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::desktop::assets {

struct RawEntry {
  const char* path;
  std::size_t offset;  // into raw_blob()
  std::size_t compressed_size;
  std::size_t size;
};

// Generated: entries sorted by path, their bytes, and the script-src hashes ("'sha256-...'") of the
// scripts the page loads.
std::span<const RawEntry> raw_entries();
const unsigned char* raw_blob();
std::vector<std::string> script_hashes();

struct File {
  std::string_view path;
  std::span<const unsigned char> compressed;
  std::size_t size = 0;
};

// The file at exactly `path`; none when absent.
std::optional<File> find(std::string_view path);

// The file the asset protocol serves for a request path: percent-decoded, then the path itself,
// the path + ".html", the path + "/index.html", and finally "/index.html"; an empty path means
// "/index.html". None only when the table has no "/index.html" either.
std::optional<File> resolve(std::string_view request_path);

// The file's bytes, decompressed. Empty on a damaged entry (never for what the build produced).
std::string inflate(const File& file);

// The content type for a path, by its extension ("text/html", "text/javascript", ...).
std::string_view mime_type(std::string_view path);

}  // namespace vevodaz::desktop::assets
