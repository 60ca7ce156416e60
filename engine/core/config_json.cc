/*
 * Does the untemplated work behind the JSON file functions: it reads a file into checked UTF-8
 * text, and turns a value into sorted bytes that are staged and then renamed over the target. The
 * first failing step returns its error, so the target is replaced only after complete bytes were
 * produced and staged.
 */
#include "engine/core/config_json.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "engine/core/config_write.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::config {
namespace json_file_detail {

Result<std::string> read_text(const std::filesystem::path& path) {
  struct stat st {};
  // Since stat follows links, a dangling link is reported like an absent file.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(AppError::config(fmt::format("文件不存在: {}", path_display(path))));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::io(path, IoError::from_errno(EISDIR)));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before the close, which may overwrite errno.
      IoError error = IoError::from_errno(errno);
      ::close(fd);
      return std::unexpected(AppError::io(path, error));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, because a multi-byte character may be split between two chunks.
  if (!formats::text::is_valid_utf8(text)) {
    return std::unexpected(AppError::io(
        path, IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8")));
  }
  return text;
}

Result<void> write(const std::filesystem::path& path, const boost::json::value& value, bool private_mode,
                   bool create_parent) {
  // stage_write creates the parent as well, so a false `create_parent` moves that step after
  // serializing and does not leave it out.
  if (create_parent) VZ_TRY_VOID(create_parent_dirs(path.parent_path()));
  VZ_TRY(std::string bytes, sorted_json_bytes(value));
  // The final false is `sync`: readers see either the old or the new file, but no flush to disk is
  // requested.
  VZ_TRY(StagedWrite staged, stage_write(path, bytes, private_mode ? std::optional<mode_t>(0600) : std::nullopt,
                                         false));
  return std::move(staged).commit();
}

}  // namespace json_file_detail

boost::json::value sort_json_keys(const boost::json::value& value) { return formats::json::sort_keys(value); }

Result<std::string> sorted_json_bytes(const boost::json::value& value) {
  auto text = formats::json::write_pretty(formats::json::sort_keys(value));
  if (!text) return std::unexpected(AppError::json_serialize(std::move(text).error()));
  return std::move(*text);
}

Result<void> write_json_file_with_contents(const std::filesystem::path& path, const boost::json::value& value) {
  return json_file_detail::write(path, value, false, true);
}

}  // namespace vevodaz::config
