/*
 * Reads the models file and changes one provider in its text while the other entries and the
 * comments stay as written. read_text and parse lead from the file to a YAML document, and
 * providers gives its entries as JSON. edit_provider derives the expected providers from that
 * document, finds the entry's lines by indentation, splices in the YAML from emit_provider and has
 * verify_edit parse the result again. Layouts the line scan cannot place are refused with
 * manual_edit. Nothing here writes to disk; the caller gets the new text.
 */
#include "engine/tools/omp_config/models_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"
#include "engine/formats/yaml/emitter.h"
#include "engine/formats/yaml/json_convert.h"
#include "engine/formats/yaml/reader.h"
#include "engine/tools/omp_config.h"
#include "engine/tools/omp_config/validation.h"

namespace vevodaz::omp_config {
namespace json = boost::json;
namespace yaml = formats::yaml;
namespace {

AppError invalid_yaml() { return AppError::config("omp.errors.invalidYaml"); }
template <typename T = void>
Result<T> refuse() {
  return std::unexpected(manual_edit());
}

// The text cut after every line feed; each line keeps its line feed, a last line without one
// counts. `offsets` has one more entry than `lines`: the text's length.
struct Lines {
  std::vector<std::string_view> lines;
  std::vector<std::size_t> offsets;
};

// Line i spans offsets[i] to offsets[i + 1]: a text of "a", a line feed and "b" gives the offsets
// 0, 2 and 3.
Lines cut_lines(std::string_view text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.lines.push_back(text.substr(start, end - start));
    out.offsets.push_back(start);
    start = end;
  }
  out.offsets.push_back(text.size());
  return out;
}

bool is_blank(std::string_view line) { return trim_unicode_whitespace(line).empty(); }
bool is_comment(std::string_view line) { return trim_unicode_whitespace_start(line).starts_with('#'); }
bool is_blank_or_comment(std::string_view line) { return is_blank(line) || is_comment(line); }

// Counts spaces only, which is enough because edit_provider refuses any text with a tab
// beforehand.
std::size_t leading_spaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// The text after the first ":" up to the first "#" after it, trimmed.
std::string_view inline_value(std::string_view line) {
  // For "providers: null  # old" the result is "null".
  std::string_view rest = line.substr(line.find(':') + 1);
  return trim_unicode_whitespace(rest.substr(0, rest.find('#')));
}

// The end is not stored: an entry runs to the line of the next one or to the end of the block.
struct Entry {
  std::string key;     // empty for the "{}" line
  std::size_t line;    // its first line
};

}  // namespace

AppError manual_edit() { return AppError::config("omp.errors.manualEdit"); }

Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives no value; other failures, such as a denied permission, stay errors
    // so that they are not taken for a file to create.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  std::string bytes;
  char chunk[16384];
  // One byte past the limit is enough to know the file is too large; nothing after it is read.
  while (bytes.size() <= kMaxFileBytes) {
    // With 1 MiB already read, want is 1: a read of 0 then means the file is exactly at the limit,
    // and a read of 1 that it is over.
    const std::size_t want = std::min(sizeof chunk, kMaxFileBytes + 1 - bytes.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      IoError error = IoError::from_errno(errno);
      ::close(fd);
      return std::unexpected(AppError::io(path, error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxFileBytes) return std::unexpected(AppError::config("omp.errors.fileTooLarge"));
  return std::optional<std::string>(std::move(bytes));
}

Result<FileText> read_text(const std::filesystem::path& path) {
  VZ_TRY(auto bytes, read_bytes(path));
  FileText out;
  if (!bytes) return out;
  if (!formats::text::is_valid_utf8(*bytes)) return std::unexpected(invalid_yaml());
  // The text is a copy and the bytes are moved afterwards; the bytes serve the later comparison
  // with the disk and tell an empty file from a missing one.
  out.text = *bytes;
  out.bytes = std::move(bytes);
  return out;
}

Result<yaml::Value> parse(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return std::unexpected(invalid_yaml());
  // An empty file, or one with only comments, counts as an empty mapping, so a first provider can
  // be added to it.
  if (doc->is_null()) return yaml::Value::mapping();
  if (!doc->untagged().is_mapping()) return std::unexpected(invalid_yaml());
  return std::move(*doc);
}

Result<json::object> providers(const yaml::Value& document) {
  json::object out;
  const yaml::Value* node = document.get("providers");
  if (node == nullptr || node->untagged().is_null()) return out;
  const yaml::Mapping* mapping = node->untagged().as_mapping();
  if (mapping == nullptr) return std::unexpected(invalid_yaml());
  for (const auto& [key, value] : *mapping) {
    const std::string* text = key.untagged().as_string();
    // A key such as 1 is a number and is refused, not turned into text; a repeated key is refused
    // because a JSON object could keep only one of the two.
    if (text == nullptr || out.contains(*text)) return std::unexpected(invalid_yaml());
    auto converted = yaml::to_json(value);
    if (!converted) return std::unexpected(invalid_yaml());
    out.emplace(*text, std::move(*converted));
  }
  return out;
}

// Finds the first colon outside quotes and lets the YAML parser decode what stands before it: the
// line "a:b": x, with its key quoted, is parsed as "a:b": null and yields a:b. A line without such
// a colon, or with a key that is not a string, gives manualEdit.
Result<std::string> mapping_key(std::string_view line) {
  char quote = 0;
  bool escaped = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size() && colon == std::string_view::npos; ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (escaped) {
        escaped = false;
      } else if (quote == '"' && c == '\\') {
        escaped = true;
      } else if (c == quote) {
        // A doubled single quote closes here and opens again at the next character, so the scan
        // stays inside the scalar.
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ':') {
      colon = i;
    }
  }
  if (colon == std::string_view::npos) return refuse<std::string>();
  auto doc = yaml::parse(fmt::format("{}: null", line.substr(0, colon)));
  if (!doc) return refuse<std::string>();
  const yaml::Mapping* mapping = doc->untagged().as_mapping();
  if (mapping == nullptr || mapping->empty()) return refuse<std::string>();
  const std::string* key = mapping->entries().front().first.untagged().as_string();
  if (key == nullptr) return refuse<std::string>();
  return *key;
}

// Renders a mapping of one entry so that the emitter decides how the key is quoted. Without a
// value the text is empty, which turns the caller's splice into a removal.
Result<std::string> emit_provider(std::string_view key, const json::value* value, std::size_t indent) {
  if (value == nullptr) return std::string();
  yaml::Mapping entry;
  entry.append(yaml::Value(key), yaml::from_json(*value));
  auto rendered = yaml::emit(yaml::Value(std::move(entry)));
  if (!rendered || !formats::text::is_valid_utf8(*rendered)) return std::unexpected(invalid_provider());
  std::string out;
  const std::string pad(indent, ' ');
  std::string_view rest = *rendered;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The same padding on every line shifts the block as a whole and keeps its inner nesting.
    out += pad;
    out += line;
    out += '\n';
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<void> verify_edit(std::string_view new_text, const json::object& expected) {
  VZ_TRY(auto doc, parse(new_text));
  VZ_TRY(auto got, providers(doc));
  // Equal sizes, together with every expected member found equal below, rule out extra providers
  // as well.
  if (got.size() != expected.size()) return refuse();
  for (const auto& member : expected) {
    const json::value* other = got.if_contains(member.key());
    if (other == nullptr || *other != member.value()) return refuse();
  }
  return {};
}

// Comments and blank lines at column 0 do not end the block; no value means that it runs to the
// end of the text.
std::optional<std::size_t> providers_block_end(const std::vector<std::string_view>& lines, std::size_t start) {
  for (std::size_t i = start; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with(' ') || is_blank(line) || is_comment(line)) continue;
    return i;
  }
  return std::nullopt;
}

Result<std::string> edit_provider(std::string_view text, std::string_view key, const json::value* value) {
  // Indentation is measured in spaces, so a tab anywhere, even in a comment, is refused up front.
  if (text.find('\t') != std::string_view::npos) return refuse<std::string>();
  auto doc = parse(text);
  if (!doc) return refuse<std::string>();
  // Becomes the target for verify_edit once the change below is applied to it.
  VZ_TRY(json::object expected, providers(*doc));
  if (value != nullptr) {
    VZ_TRY_VOID(validate_provider(key, *value));
    expected[key] = *value;  // in place when present, appended otherwise
  } else {
    expected.erase(key);  // boost moves the last member into the gap; order is not compared
  }

  const Lines cut = cut_lines(text);
  const auto& lines = cut.lines;
  std::optional<std::size_t> providers_line;
  // The loop goes on past the providers line, because every other top-level line must also read as
  // a key for the layout to be accepted.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with(' ') || is_blank_or_comment(line)) continue;
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed == "---") continue;
    if (trimmed == "...") return refuse<std::string>();
    VZ_TRY(std::string line_key, mapping_key(line));
    if (line_key == "providers") providers_line = i;
  }

  // The cut lines are views into `text`, so edits to this copy leave them and their offsets valid.
  std::string out(text);
  if (!providers_line) {
    // There is no provider to remove, so the text goes back as it came.
    if (value == nullptr) return out;
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += "providers:\n";
    VZ_TRY(std::string entry, emit_provider(key, value, 2));
    out += entry;
    VZ_TRY_VOID(verify_edit(out, expected));
    return out;
  }

  const std::size_t pl = *providers_line;
  const std::string_view inline_text = inline_value(lines[pl]);
  const bool null_inline = inline_text == "~" || inline_text == "null";
  // A value on the same line, such as "providers: {}", leaves no block of lines to splice into.
  if (!inline_text.empty() && !null_inline) return refuse<std::string>();

  // The block: the lines after the providers line up to the next top-level line.
  const std::size_t block_begin = pl + 1;
  const std::size_t block_end = providers_block_end(lines, block_begin).value_or(lines.size());
  // Trailing comments and blank lines are left out, so a new entry goes before them, not after.
  std::size_t content_end = block_end;
  while (content_end > block_begin && is_blank_or_comment(lines[content_end - 1])) --content_end;

  std::optional<std::size_t> entry_indent;
  std::vector<Entry> entries;
  for (std::size_t i = block_begin; i < block_end; ++i) {
    const std::string_view line = lines[i];
    if (is_blank_or_comment(line)) continue;
    // Runs before the indentation test, so nested lines count too, and one anchor in another
    // provider is enough to refuse the edit.
    if (has_yaml_reference_tokens(line)) return refuse<std::string>();
    const std::size_t indent = leading_spaces(line);
    // The first content line sets the indent for the whole block: entries found at 4 spaces mean a
    // new one is written at 4.
    if (!entry_indent) entry_indent = indent;
    if (indent < *entry_indent) return refuse<std::string>();
    if (indent > *entry_indent) continue;  // belongs to the entry above
    if (trim_unicode_whitespace(line) == "{}") {
      entries.push_back({"", i});
      continue;
    }
    VZ_TRY(std::string entry_key, mapping_key(line.substr(indent)));
    if (entry_key == "<<") return refuse<std::string>();
    entries.push_back({std::move(entry_key), i});
  }

  // The range to replace: the span of the entry (or of the "{}" line), or an empty range at the
  // block's content end. A span gives its trailing comments and blank lines to what follows.
  std::size_t range_begin = cut.offsets[content_end];
  std::size_t range_end = range_begin;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    // Stops at the entry itself or at the "{}" line, so a first provider takes the place of "{}".
    if (entries[e].key != key && !entries[e].key.empty()) continue;
    const std::size_t first = entries[e].line;
    std::size_t last = e + 1 < entries.size() ? entries[e + 1].line : block_end;
    while (last - first > 1 && is_blank_or_comment(lines[last - 1])) --last;
    range_begin = cut.offsets[first];
    range_end = cut.offsets[last];
    break;
  }
  const std::size_t indent = entry_indent.value_or(2);

  if (null_inline) {
    VZ_TRY(std::string entry, emit_provider(key, value, indent));
    out.replace(range_begin, range_end - range_begin, entry);
    // Then the providers line itself (it lies before the entry, so its offsets still hold): the
    // inline null goes, a comment stays with its old line end.
    const std::string_view line = lines[pl];
    const std::size_t colon = line.find(':');
    const std::size_t hash = line.find('#', colon + 1);
    std::string head(line.substr(0, colon + 1));
    // Without a comment, the line feed is added even if the line had none, which separates it from
    // the entry that follows.
    head += hash == std::string_view::npos ? std::string("\n") : " " + std::string(line.substr(hash));
    out.replace(cut.offsets[pl], cut.offsets[pl + 1] - cut.offsets[pl], head);
  } else {
    std::string entry;
    if (!expected.empty()) {
      VZ_TRY(entry, emit_provider(key, value, indent));
    } else {
      // Removing the last provider leaves a "{}" line, which the scan above recognises and the
      // next add replaces.
      entry = std::string(indent, ' ') + "{}\n";
    }
    // An insertion after a last line without a line feed would otherwise join the new key onto
    // that line.
    if (range_begin == range_end && range_begin != 0 && out[range_begin - 1] != '\n') entry.insert(0, "\n");
    out.replace(range_begin, range_end - range_begin, entry);
  }
  // The line scan is only trusted once the new text parses to exactly the expected providers.
  VZ_TRY_VOID(verify_edit(out, expected));
  return out;
}

}  // namespace vevodaz::omp_config
