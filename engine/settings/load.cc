/*
 * Turns the settings file into a record, falling back to defaults instead of returning an error.
 * read_settings_file fetches the bytes, retrying failures other than a missing file, and passes
 * them to read_settings_bytes, which repairs the encoding and tries one strict read of the whole
 * text. Only when that fails does salvage cut out the first JSON value and test its members one at
 * a time. Repaired, salvaged and unreadable files come back with needs_backup set.
 */
#include "engine/settings/load.h"

#include "engine/formats/json/helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "engine/core/error.h"
#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"

namespace vevodaz::settings {
namespace {

auto logger() { return log::get("settings"); }

// The whole file, or the error of opening or reading it.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read before any byte arrived is no failure, so the same read
      // is issued again.
      if (errno == EINTR) continue;
      // close may change errno, so the code of the failed read is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Replaces each maximal invalid UTF-8 subsequence by U+FFFD. True when something was replaced.
bool make_valid_utf8(std::string& bytes) {
  if (bytes.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  int32_t substitutions = 0;
  // With no destination buffer ICU only measures: it reports the UTF-16 length and the number of
  // substitutions, and U_BUFFER_OVERFLOW_ERROR is the expected status.
  u_strFromUTF8WithSub(nullptr, 0, &length16, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       &substitutions, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  if (substitutions == 0) return false;
  std::vector<UChar> utf16(static_cast<std::size_t>(length16));
  // ICU calls return at once when the status passed in already holds a failure, so the overflow
  // left by measuring must be cleared before the real conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), length16, &length16, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return false;
  int32_t length8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length8, utf16.data(), length16, &status);
  std::string out(static_cast<std::size_t>(length8), '\0');
  status = U_ZERO_ERROR;
  // The buffer has no room for ICU's terminator; that yields only a warning status, which
  // U_FAILURE does not count.
  u_strToUTF8(out.data(), length8, &length8, utf16.data(), length16, &status);
  if (U_FAILURE(status)) return false;
  bytes = std::move(out);
  return true;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value when it is an array or object: from its opening bracket to
// the bracket that closes it (or to the end of the text when none does). Empty when the text
// holds no value; a scalar first value is returned as the rest of the text.
std::string_view first_value(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_json_space(text[start])) ++start;
  if (start == text.size()) return {};
  if (text[start] != '{' && text[start] != '[') return text.substr(start);
  // One counter serves both bracket kinds, so a mismatched pair is left for the parser to reject.
  // Brackets inside strings do not count: from {"a":"}"} x the result is {"a":"}"}, because the
  // quoted brace is passed over.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return text.substr(start, i - start + 1);
  }
  return text.substr(start);
}

// The record that the members of `text`'s first object that read cleanly make up. Strict reading
// already failed with `strict_error`.
AppSettings salvage(std::string_view text, const formats::json::JsonError& strict_error) {
  const std::string error_text = strict_error.to_string();
  std::string_view first = first_value(text);
  std::expected<boost::json::value, formats::json::JsonError> parsed =
      first.empty() ? std::unexpected(formats::json::JsonError{"EOF while parsing a value"}) : formats::json::parse(first);
  if (!parsed || !parsed->is_object()) {
    logger()->warn("设置文件不是合法的 JSON 对象，本次使用默认设置: {}", error_text);
    return AppSettings{};
  }

  boost::json::object kept;
  std::vector<std::string> dropped;
  // Each member is read as the only member of a record, so a failure can be blamed on that key
  // alone. This relies on a record being readable when its other keys are absent.
  for (const auto& member : parsed->as_object()) {
    boost::json::object single;
    single.emplace(member.key(), member.value());
    if (formats::json::read_value<AppSettings>(boost::json::value(std::move(single)))) {
      kept.emplace(member.key(), member.value());
    } else {
      dropped.emplace_back(member.key());
    }
  }
  logger()->warn("设置文件有无效字段，已丢弃 {}，其余设置照常读取: {}", formats::json::debug_list(dropped), error_text);

  auto record = formats::json::read_value<AppSettings>(boost::json::value(std::move(kept)));
  if (!record) return AppSettings{};
  return std::move(*record);
}

}  // namespace

LoadOutcome read_settings_bytes(std::string bytes) {
  LoadOutcome outcome;
  // A repair calls for a backup even if the strict read then succeeds, because the record no
  // longer matches the original bytes.
  outcome.needs_backup = make_valid_utf8(bytes);
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  auto strict = formats::json::read_text<AppSettings>(text);
  if (strict) {
    outcome.record = std::move(*strict);
    return outcome;
  }
  outcome.needs_backup = true;
  outcome.record = salvage(text, strict.error());
  return outcome;
}

LoadOutcome read_settings_file(const std::filesystem::path& path, std::chrono::milliseconds retry_pause) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto bytes = read_whole_file(path);
    if (bytes) return read_settings_bytes(std::move(*bytes));
    if (bytes.error().code == std::errc::no_such_file_or_directory) return LoadOutcome{};
    // Attempts 1 to 4 are each followed by a pause; the fifth failure falls through to the
    // defaults.
    if (attempt < kAttempts) {
      logger()->warn("读取设置文件失败（第 {} 次），稍后重试: {}: {}", attempt, path_display(path),
                     bytes.error().to_string());
      std::this_thread::sleep_for(retry_pause);
      continue;
    }
    logger()->error("读取设置文件失败，本次使用默认设置。路径: {}, 错误: {}", path_display(path),
                    bytes.error().to_string());
    // The unread file may still hold good settings, so the backup flag is set although no bytes
    // were seen.
    return LoadOutcome{AppSettings{}, true};
  }
}

}  // namespace vevodaz::settings
