/*
 * Finds files in the compiled-in table, maps request paths to them with fallbacks, decompresses
 * them and names their content type. Lookups hand out views into the table and its blob without
 * copying; only decompression allocates the file's bytes.
 */
#include "desktop/embedded_assets.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/pct_string_view.hpp>

namespace vevodaz::desktop::assets {

std::optional<File> find(std::string_view path) {
  auto entries = raw_entries();
  // The binary search needs the table sorted by plain byte order of the path, the same order
  // string_view compares in; any other order would make present files look absent.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const RawEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
  // lower_bound gives the first path not less than the wanted one, so equality still has to be
  // checked. An entry with an empty path is never returned.
  if (it == entries.end() || std::string_view(it->path) != path || it->path[0] == '\0') return std::nullopt;
  return File{it->path, {raw_blob() + it->offset, it->compressed_size}, it->size};
}

namespace {

// A path that does not percent-decode cleanly is looked up as written.
std::string percent_decode(std::string_view raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  // This covers input such as "%zz" or a "%" at the very end.
  if (!pct) return std::string(raw);
  std::string out;
  for (char c : pct->decode()) out.push_back(c);
  return out;
}

}  // namespace

std::optional<File> resolve(std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (path.empty() || path == "/") return find("/index.html");
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (auto f = find(path)) return f;
  if (auto f = find(path + ".html")) return f;
  // Trailing slashes go first, so "/docs/" tries "/docs/index.html" and not "/docs//index.html".
  std::string dir = path;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (auto f = find(dir + "/index.html")) return f;
  return find("/index.html");
}

std::string inflate(const File& file) {
  std::string out(file.size, '\0');
  z_stream z{};
  // 15 is zlib's largest window and the added 16 makes it expect a gzip header and trailer instead
  // of the zlib ones.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(file.compressed.data());
  z.avail_in = static_cast<uInt>(file.compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The "::" picks zlib's function over this one. The output buffer has exactly the recorded size,
  // so a single finishing call must reach the end of the stream; longer data runs out of room, and
  // shorter data fails the total_out comparison.
  int rc = ::inflate(&z, Z_FINISH);
  bool ok = rc == Z_STREAM_END && z.total_out == file.size;
  inflateEnd(&z);
  if (!ok) return {};
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},    {".json", "application/json"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"}, {".map", "application/json"},
      {".webmanifest", "application/manifest+json"}, {".mp4", "video/mp4"}, {".webm", "video/webm"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    // The extension keeps its dot, as in the table, and only the last one counts: "/app.min.JS" is
    // looked up as ".js".
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, t] : kTypes)
      if (e == ext) return t;
  }
  return "application/octet-stream";
}

}  // namespace vevodaz::desktop::assets
