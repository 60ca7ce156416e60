#include "engine/tools/codex_config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "engine/core/config_json.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"
#include "engine/tools/codex_config.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Reads at most kMaxReadBytes + 1 bytes, so a file that grew after its metadata was looked at is
// refused rather than read whole.
Result<std::string> read_bounded_utf8(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const IoError error = IoError::from_errno(errno);
      ::close(fd);
      return std::unexpected(AppError::io(path, error));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxReadBytes) {
      ::close(fd);
      return std::unexpected(too_large(path));
    }
  }
  ::close(fd);
  if (!formats::text::is_valid_utf8(text)) {
    return std::unexpected(AppError::io(
        path, IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8")));
  }
  return text;
}

bool exists_by_metadata(const fs::path& path) {
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

}  // namespace

AppError too_large(const fs::path& path) {
  return AppError::config(fmt::format("文件 {} 超过大小上限 {} 字节", path_display(path), kMaxReadBytes));
}

Result<std::string> read_limited_string(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::io(path, IoError::from_errno(EISDIR)));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return std::unexpected(too_large(path));
  return read_bounded_utf8(path);
}

Result<std::string> read_codex_config_text() {
  const fs::path path = get_codex_config_dir() / "config.toml";
  if (!exists_by_metadata(path)) return std::string();
  return config::json_file_detail::read_text(path);
}

Result<void> validate_config_toml(std::string_view text) {
  if (trim_unicode_whitespace(text).empty()) return {};
  try {
    static_cast<void>(toml::parse(text));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(AppError::toml(
        "config.toml", TomlError{fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column, e.description())}));
  } catch (const std::exception& e) {
    return std::unexpected(AppError::toml("config.toml", TomlError{e.what()}));
  }
  return {};
}

Result<std::string> read_and_validate_codex_config_text() {
  VZ_TRY(std::string text, read_codex_config_text());
  VZ_TRY_VOID(validate_config_toml(text));
  return text;
}

Result<json::value> read_codex_live_settings() {
  const fs::path auth_path = get_codex_auth_path();
  const bool auth_exists = exists_by_metadata(auth_path);
  json::value auth = json::object();
  if (auth_exists) {
    VZ_TRY(json::value parsed, config::read_json_file<json::value>(auth_path));
    auth = std::move(parsed);
  }
  VZ_TRY(std::string config, read_and_validate_codex_config_text());
  if (!auth_exists && !exists_by_metadata(get_codex_config_dir() / "config.toml")) {
    return std::unexpected(
        AppError::localized("codex.live.missing", "Codex 配置文件不存在", "Codex configuration is missing"));
  }
  json::object out;
  out["auth"] = std::move(auth);
  out["config"] = std::move(config);
  return out;
}

}  // namespace vevodaz::codex_config
