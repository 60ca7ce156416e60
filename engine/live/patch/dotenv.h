// DotenvPatch: line-wise edits of a .env file of KEY=value lines (Gemini CLI's provider settings),
// and the reader of such a file's pairs.
//
//   DotenvPatch patch;
//   patch.set = {{"GEMINI_API_KEY", key}, {"GOOGLE_GEMINI_BASE_URL", url}};
//   patch.remove = {"GOOGLE_API_KEY"};
//   LiveResult<std::string> bytes = patch.apply(path, current);
//
//   dotenv::entries("A=1\nexport B=\"x\"\n");   // {("A", "1"), ("B", "\"x\"")}
//
// Only assignment lines of the managed keys change. Comments, blank lines, unrelated keys and lines
// that are not assignments stay byte for byte, in their place and with their own line end (LF or
// CR LF, a file may mix both); a rewritten line keeps its place, its "export " prefix and its line
// end. An added line ends like the file's last line that has a line end (LF in a file without
// one). Whether the file ends with a line end is kept.
//
// Values are written as given, without quoting. An entry that cannot stay on its one line is
// refused with `UnsafeEntry` naming the key, and nothing is produced: a value holding CR, LF or NUL
// would end the line and let the rest become further assignments, and a key that is not a plain
// name (ASCII letters, digits, "_") would do the same or set a different key. Keys and values can
// come from import links, so this is checked on every apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/live/patch/live_patch.h"

namespace vevodaz::live {

class DotenvPatch final : public LivePatch {
 public:
  using KeyPredicate = bool (*)(std::string_view key);

  std::vector<std::pair<std::string, std::string>> set;  // in order; the first line of a key is rewritten
  std::vector<std::string> remove;
  // Lines of the key are removed when their value (trimmed, one pair of enclosing quotes dropped)
  // equals one of the texts.
  std::vector<std::pair<std::string, std::vector<std::string>>> remove_if_equals;
  // When set, lines whose key it accepts are removed.
  KeyPredicate clear = nullptr;

  // Keys in `set` are never removed by the same patch. Errors: `Parse` for bytes that are not UTF-8,
  // `UnsafeEntry` for a `set` entry that cannot be written as one line.
  [[nodiscard]] LiveResult<std::string> apply(const std::filesystem::path& path,
                                              std::optional<std::string_view> current) const override;
};

namespace dotenv {

// One line of a .env file, without its line end; `key` is set for assignment lines only.
struct Line {
  std::string text;
  std::optional<std::string> key;
  std::string eol;  // the line's own line end: "\n", "\r\n", or empty for a last line without one
};

// The key an assignment line sets: after leading white space and an optional "export ", the text
// before the first "=", trimmed; it must be non-empty ASCII letters, digits and "_". Comments
// ("#"), lines without "=" and other keys give nullopt.
std::optional<std::string> parse_key(std::string_view line);

// The lines of a .env text, each with its key and its own line end; an empty text has none, and a
// text ending with a line end has no empty line after it.
std::vector<Line> lines(std::string_view text);

// The (key, value) pairs of a .env text in file order; the value is the text after the first "=",
// trimmed, quotes kept. A key seen again replaces the value of its first entry.
std::vector<std::pair<std::string, std::string>> entries(std::string_view text);

}  // namespace dotenv
}  // namespace vevodaz::live
