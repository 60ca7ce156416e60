/*
 * Edits .env text line by line so that comments, blank lines and untouched entries keep their
 * text. dotenv::lines splits the text into lines with their key and line end; DotenvPatch::apply
 * changes that list and joins it again. The order in apply is fixed: check the new entries, clear,
 * set, remove, then remove by value. A key being set is exempt from every removal, so set wins
 * whenever a patch names a key twice. dotenv::entries is the separate reading side and returns
 * only keys and values.
 */
#include "engine/live/patch/dotenv.h"

#include <algorithm>
#include <set>

#include "engine/live/patch/white_space.h"

namespace vevodaz::live {
namespace {

constexpr std::string_view kExport = "export ";

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The pieces between line feeds, each without one trailing CR.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Takes off one CR only. Text ending in a line feed yields a last empty piece here, which
    // entries skips because it has no key.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A line's value for `remove_if_equals`: trimmed, one pair of matching enclosing quotes removed.
std::string_view comparable_value(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  auto v = trim(line.substr(eq + 1));
  // The size check keeps a value that is a single quote character from counting as both its
  // opening and closing quote.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v.remove_prefix(1);
    v.remove_suffix(1);
  }
  return v;
}

// A digit may come first, but dots, dashes and inner spaces make a name unusable.
bool is_plain_key(std::string_view key) { return !key.empty() && std::all_of(key.begin(), key.end(), is_key_char); }

bool has_line_break_or_nul(std::string_view value) {
  // The length of 3 is needed to include the NUL in the search set. A line break in a value would
  // start a new line in the file and could add an entry of its own.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

namespace dotenv {

std::optional<std::string> parse_key(std::string_view line) {
  auto rest = trim_start(line);
  if (rest.empty() || rest.starts_with('#')) return std::nullopt;
  // Only "export" followed by a space is dropped; further spaces are trimmed with the key, so
  // "export  A = 1" gives "A".
  if (rest.size() >= kExport.size() && rest.starts_with(kExport)) rest.remove_prefix(kExport.size());
  auto eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto key = trim(rest.substr(0, eq));
  if (!is_plain_key(key)) return std::nullopt;
  return std::string(key);
}

std::vector<Line> lines(std::string_view text) {
  std::vector<Line> out;
  for (std::size_t start = 0; start < text.size();) {
    const auto lf = text.find('\n', start);
    auto piece = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::string_view eol;
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    // The piece has already lost its CR, so the line end starts there and includes it:
    // "A=1\r\nB=2" gives "A=1" with "\r\n", then "B=2" with an empty line end.
    if (lf != std::string_view::npos) eol = text.substr(start + piece.size(), lf + 1 - start - piece.size());
    out.push_back({std::string(piece), parse_key(piece), std::string(eol)});
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> entries(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto line : split_lines(text)) {
    auto key = parse_key(line);
    if (!key) continue;
    // Cut at the first "=", so later ones stay in the value. Quotes are kept here, unlike in
    // comparable_value.
    std::string value(trim(line.substr(line.find('=') + 1)));
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == *key; });
    if (it != out.end()) {
      // A repeated key takes the last value but keeps its first position: "A=1", "B=2", "A=3"
      // gives A=3, B=2.
      it->second = std::move(value);
    } else {
      out.emplace_back(std::move(*key), std::move(value));
    }
  }
  return out;
}

}  // namespace dotenv

LiveResult<std::string> DotenvPatch::apply(const std::filesystem::path& path,
                                           std::optional<std::string_view> current) const {
  // Checked before anything else so that a refusal never depends on the file's state.
  for (const auto& [key, value] : set)
    if (!is_plain_key(key) || has_line_break_or_nul(value))
      return std::unexpected(LiveWriteError::unsafe_entry(path, key));

  std::string_view text;
  if (current) {
    VZ_TRY(text, decode_utf8(path, *current));
  }
  // Empty or absent text counts as ending with a line end, so a new file gets "K=v" and a line
  // feed.
  const bool ends_with_line_end = text.empty() || text.ends_with('\n');

  std::vector<dotenv::Line> lines = dotenv::lines(text);
  // A line this patch adds, and a last line without a line end that gets a line after it, end
  // like the file's last line that has one.
  std::string added_eol = "\n";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->eol.empty()) {
      added_eol = it->eol;
      break;
    }
  }

  std::set<std::string, std::less<>> written;
  for (const auto& [key, value] : set) written.insert(key);
  // Lines without a key, such as comments and blanks, are never removable. Keys about to be set
  // are spared too, so they are rewritten in place instead of moving to the end.
  auto removable = [&](const dotenv::Line& l) { return l.key && !written.contains(*l.key); };

  if (clear) std::erase_if(lines, [&](const dotenv::Line& l) { return removable(l) && clear(*l.key); });

  for (const auto& [key, value] : set) {
    auto first = std::find_if(lines.begin(), lines.end(), [&](const dotenv::Line& l) { return l.key == key; });
    if (first == lines.end()) {
      // The line end is left empty; the joining loop fills in added_eol where one is needed.
      lines.push_back({key + "=" + value, key, {}});
      continue;
    }
    auto rest = trim_start(first->text);
    bool exported = rest.size() >= kExport.size() && rest.starts_with(kExport);
    // The line is rebuilt from key and value: an "export " prefix survives, but indentation and
    // spaces around "=" do not.
    first->text = std::string(exported ? kExport : "") + key + "=" + value;
    // Later lines with the same key go, since a reader that takes the last one would otherwise
    // still see the old value.
    lines.erase(std::remove_if(std::next(first), lines.end(), [&](const dotenv::Line& l) { return l.key == key; }),
                lines.end());
  }

  if (!remove.empty()) {
    std::erase_if(lines, [&](const dotenv::Line& l) {
      return removable(l) && std::find(remove.begin(), remove.end(), *l.key) != remove.end();
    });
  }

  for (const auto& [key, values] : remove_if_equals) {
    if (written.contains(key)) continue;
    std::erase_if(lines, [&](const dotenv::Line& l) {
      if (l.key != key) return false;
      // Quotes are ignored in the comparison, so a listed value of v removes K=v, K="v" and K='v'
      // alike.
      auto v = comparable_value(l.text);
      return std::find(values.begin(), values.end(), v) != values.end();
    });
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i].text;
    // Keeps a missing final line end missing: setting B to 2 in "A=1" gives "A=1\nB=2", where the
    // old last line gains a line end and the new one has none.
    if (i + 1 == lines.size() && !ends_with_line_end) break;
    out += lines[i].eol.empty() ? added_eol : lines[i].eol;
  }
  return out;
}

}  // namespace vevodaz::live
