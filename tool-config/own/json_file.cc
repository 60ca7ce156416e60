#include "tool-config/own/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::tool_config::own {
namespace {


bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

ToolResult<std::optional<boost::json::value>> read_json(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<boost::json::value>();
    return std::unexpected(ToolConfigError::library(AppError::io(path, IoError::from_errno(errno))));
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ToolConfigError::library(AppError::io(path, IoError::from_errno(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!formats::text::is_valid_utf8(text)) {
    return std::unexpected(ToolConfigError::library(
        AppError::io(path, IoError(std::make_error_code(std::errc::illegal_byte_sequence),
                                   "stream did not contain valid UTF-8"))));
  }
  if (is_blank(text)) return std::optional<boost::json::value>();
  auto parsed = formats::json::parse(text);
  if (!parsed) {
    return std::unexpected(
        ToolConfigError::failed(fmt::format("{} is not JSON: {}", path_display(path), parsed.error().to_string())));
  }
  return std::optional<boost::json::value>(std::move(*parsed));
}

ToolResult<void> write_json(const std::filesystem::path& path, const boost::json::value& value,
                            files::Permissions choice) {
  auto text = formats::json::write_pretty(value);
  if (!text) return std::unexpected(ToolConfigError::failed(text.error().to_string()));
  *text += '\n';
  return files::atomic_write(path, *text, choice);
}

}  // namespace vevodaz::tool_config::own
