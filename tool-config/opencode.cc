/*
 * Cuts the top-level `model` property out of OpenCode's config as text, so that comments and
 * layout elsewhere survive. find_default_model walks the bytes, keeping track of nesting, strings
 * and comments, and removal_at settles the exact range to cut. clear_default_model picks the file,
 * writes the edited text, asks the engine whether a default is left, and restores the old text
 * unless the answer is none.
 */
#include "tool-config/opencode.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "engine/commands/config.h"
#include "engine/commands/provider.h"
#include "engine/formats/text/utf8.h"
#include "engine/tools/dsh_config/file_text.h"
#include "tool-config/files.h"

namespace vevodaz::tool_config::opencode {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Comments are not skipped, so one placed between the key, the colon and the value makes
// removal_at give up.
std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// Stops at line ends, which lets removal_at tell whether the property is the last thing on its
// line.
std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i;
}

// The position of the quote that closes the string opened at `open`; npos when a line feed or the
// end of the text comes first. A backslash skips the byte after it; `escaped` tells whether one
// was met.
std::size_t string_end(std::string_view t, std::size_t open, bool* escaped = nullptr) {
  // Only the same kind of quote closes the string, so an apostrophe inside double quotes is plain
  // text.
  const char quote = t[open];
  std::size_t i = open + 1;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\\') {
      if (escaped != nullptr) *escaped = true;
      // This may step past the end after a final backslash; the loop condition then ends the
      // search with npos.
      i += 2;
      continue;
    }
    if (c == '\n') return npos;
    if (c == quote) return i;
    ++i;
  }
  return npos;
}

// With a key "model" opened at `key_open` and closed at `key_close` at the top level: the removal
// when its value is exactly `model` and the text around it lets it go cleanly.
std::optional<Removal> removal_at(std::string_view t, std::size_t key_open, std::size_t key_close,
                                  std::string_view model) {
  std::size_t i = skip_space(t, key_close + 1);
  if (i >= t.size() || t[i] != ':') return std::nullopt;
  i = skip_space(t, i + 1);
  if (i >= t.size() || (t[i] != '"' && t[i] != '\'')) return std::nullopt;
  bool escaped = false;
  const std::size_t value_close = string_end(t, i, &escaped);
  // The raw bytes are compared, so a value with any escape is refused instead of decoded.
  if (value_close == npos || escaped || t.substr(i + 1, value_close - i - 1) != model) return std::nullopt;
  const std::size_t end = value_close + 1;

  const std::size_t after = skip_space(t, end);
  if (after < t.size() && t[after] == ',') {
    // At position 0 there is no earlier byte to search from, and key_open - 1 would wrap around.
    const std::size_t last_lf = t.rfind('\n', key_open == 0 ? npos : key_open - 1);
    const std::size_t line_start = (key_open == 0 || last_lf == npos) ? 0 : last_lf + 1;
    bool begins_line = true;
    for (std::size_t k = line_start; k < key_open; ++k) begins_line = begins_line && is_space(t[k]);
    const std::size_t p = skip_blanks(t, after + 1);
    // With `{ "model": "a/b", "x": 1 }` the cut runs from the key to the next property and leaves
    // `{ "x": 1 }`.
    if (!begins_line) return Removal{key_open, p};
    if (p < t.size() && t[p] == '\n') return Removal{line_start, p + 1};
    if (p + 1 < t.size() && t[p] == '\r' && t[p + 1] == '\n') return Removal{line_start, p + 2};
    // Something else follows on the line, such as a comment, so it and the indentation stay.
    return Removal{key_open, p};
  }

  // No comma follows, so this is the last property and the comma before it must go instead:
  // `{"x":1,"model":"a/b"}` becomes `{"x":1}`. A sole property leaves `{}`. Anything else in
  // front, such as a comment, means no removal.
  std::size_t before = key_open;
  while (before > 0 && is_space(t[before - 1])) --before;
  if (before == 0) return std::nullopt;
  if (t[before - 1] == ',') return Removal{before - 1, end};
  if (t[before - 1] == '{') return Removal{key_open, end};
  return std::nullopt;
}

}  // namespace

std::optional<Removal> find_default_model(std::string_view t, std::string_view model) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      // Closing the outermost value: nothing after it is a top-level property.
      if (depth <= 1) return std::nullopt;
      --depth;
      ++i;
    } else if (c == '"' || c == '\'') {
      const std::size_t close = string_end(t, i);
      if (close == npos) return std::nullopt;
      // Depth 1 is the inside of the outermost value, so a `model` nested in another object or
      // array is passed over.
      if (depth == 1 && t.substr(i + 1, close - i - 1) == "model") {
        // A miss does not end the search: "model" may be a string value here, or a key with a
        // different value.
        if (auto removal = removal_at(t, i, close, model)) return removal;
      }
      i = close + 1;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      const std::size_t lf = t.find('\n', i + 2);
      if (lf == npos) return std::nullopt;
      i = lf + 1;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      const std::size_t close = t.find("*/", i + 2);
      if (close == npos) return std::nullopt;
      i = close + 2;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

ToolResult<std::string> config_dir(AppType app) {
  auto dir = commands::config::app_config_dir(as_str(app));
  if (!dir) {
    return std::unexpected(ToolConfigError::failed("vevodaz could not give " + std::string(as_str(app)) +
                                                   "'s config directory: " + dir.error()));
  }
  return formats::text::lossy_utf8(dir->native());
}

ToolResult<void> clear_default_model(const AppState& state, std::string_view model) {
  VZ_TRY(std::string dir, config_dir(AppType::OpenCode));
  fs::path file = fs::path(dir) / "opencode.jsonc";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only a missing opencode.jsonc leads on to opencode.json; any other failure is returned, so
    // the wrong file is not edited.
    if (errno != ENOENT) return std::unexpected(ToolConfigError::library(AppError::io(file, IoError::from_errno(errno))));
    file = fs::path(dir) / "opencode.json";
  }

  auto bytes = dsh_config::read_bytes(file);
  if (!bytes) return std::unexpected(ToolConfigError::library(std::move(bytes).error()));
  // With no content to read there is no default to clear, which counts as success.
  if (!*bytes) return {};
  auto text = dsh_config::as_text(file, std::move(**bytes));
  if (!text) return std::unexpected(ToolConfigError::library(std::move(text).error()));

  const auto removal = find_default_model(*text, model);
  if (!removal) {
    return std::unexpected(ToolConfigError::failed(
        "OpenCode's config in " + path_display(file) +
        " is written in a way we cannot read; the file was not changed, remove the top-level `model` property by hand"));
  }
  // The range is half open: begin is the first byte dropped and end the first one kept.
  const std::string edited = text->substr(0, removal->begin) + text->substr(removal->end);
  VZ_TRY_VOID(files::atomic_write(file, edited, files::Permissions::KeepPermissions));

  // The engine reads the file its own way; only its word that no default is left counts.
  auto left = commands::provider::get_opencode_default_model(state);
  // A failed query is treated like a default that is still there, and both lead to the old text
  // being written back.
  if (left && !*left) return {};
  VZ_TRY_VOID(files::atomic_write(file, *text, files::Permissions::KeepPermissions));
  return std::unexpected(ToolConfigError::did_not("clear OpenCode's default model"));
}

// Does not decode anything: a single backslash gives nullopt, other text is copied as it is.
std::optional<std::string> unescaped(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace vevodaz::tool_config::opencode
