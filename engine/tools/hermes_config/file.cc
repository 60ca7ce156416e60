/*
 * Reads Hermes' config.yaml and replaces one top-level section of it at a time. Sections are found
 * by scanning lines, not by re-emitting the parsed document, so comments and layout elsewhere in
 * the file survive a write. A write reads the current text, splices in the emitted section, checks
 * that the result parses, backs up the old text and only then stages and commits the new one. That
 * whole sequence has to run under hermes_write_lock, which one of the two write functions takes
 * itself and the other expects to be held.
 */
#include "engine/tools/hermes_config/file.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/yaml/emitter.h"
#include "engine/formats/yaml/json_convert.h"
#include "engine/formats/yaml/reader.h"
#include "engine/platform/dir_entries.h"
#include "engine/settings/accessors.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/hermes_config.h"

namespace vevodaz::hermes_config {

namespace fs = std::filesystem;
namespace yaml = formats::yaml;

namespace {

constexpr std::string_view kLog = "hermes_config";

// stat follows symbolic links, so a link whose target is gone counts as no file.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// One line of the text as the scanners see it: its bytes (a "\r" before the "\n" included) and
// where it starts.
struct Line {
  // A view into the scanned text, which must outlive the line.
  std::string_view text;
  std::size_t offset;
};

// There is always at least one line, and a final "\n" adds an empty one: "a\n" gives "a" at offset
// 0 and "" at offset 2.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(start), start});
      return lines;
    }
    lines.push_back({text.substr(start, nl - start), start});
    start = nl + 1;
  }
}

std::string_view key_of(std::string_view line) { return line.substr(0, line.find(':')); }

// The colon must come straight after the name, so the section "model" does not match the line
// "models:".
bool heads_section(std::string_view line, std::string_view section) {
  if (!is_top_level_key_line(line)) return false;
  if (line.size() < section.size() + 1 || !line.starts_with(section) || line[section.size()] != ':') return false;
  if (line.size() == section.size() + 1) return true;
  const char next = line[section.size() + 1];
  return next == ' ' || next == '\t' || next == '\r';
}

// The file's text with every earlier block of a repeated top-level key left out.
std::string without_earlier_duplicates(std::string_view text, const std::vector<Line>& key_lines) {
  // Later lines overwrite earlier ones, leaving the index of each key's last occurrence. For "a:
  // 1\nb: 2\na: 3\n" that is a=2 and b=1, so block 0 is dropped and "b: 2\na: 3\n" remains.
  std::map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < key_lines.size(); ++i) last[key_of(key_lines[i].text)] = i;
  // Text before the first key line is kept as it is. The list must not be empty here; the caller
  // comes this way only after seeing a repeated key.
  std::string rebuilt(text.substr(0, key_lines.front().offset));
  for (std::size_t i = 0; i < key_lines.size(); ++i) {
    const std::size_t begin = key_lines[i].offset;
    // A block runs up to the next key line, so comments and blank lines in between go or stay with
    // the key above them.
    const std::size_t end = i + 1 < key_lines.size() ? key_lines[i + 1].offset : text.size();
    const std::string_view key = key_of(key_lines[i].text);
    if (last[key] == i) {
      rebuilt.append(text.substr(begin, end - begin));
    } else {
      log::get(kLog)->warn("Hermes config: dropped duplicate top-level section '{}' (keeping the last occurrence)",
                           key);
    }
  }
  return rebuilt;
}

std::function<void()>& after_read_hook() {
  static std::function<void()> hook;
  return hook;
}

// Reads the file's text; "" when its metadata cannot be read.
Result<std::string> current_text(const fs::path& path) {
  if (!metadata_readable(path)) return std::string();
  VZ_TRY(auto bytes, dsh_config::read_bytes(path));
  // Runs between the read and any use of the bytes, even when the read gave none, so a hook can
  // change the file at exactly that point.
  if (after_read_hook()) after_read_hook()();
  if (!bytes) return std::string();
  return dsh_config::as_text(path, std::move(*bytes));
}

std::string local_stamp(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.utc_now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string(buf, n);
}

// Stamps have a resolution of one second, so a second backup within the same second gets "_1", the
// next "_2" and so on.
fs::path free_backup_name(const fs::path& dir, const Clock& clock) {
  const std::string stem = "hermes_" + local_stamp(clock);
  fs::path candidate = dir / (stem + ".yaml");
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    // The entry itself is examined, not a link's target, so a dangling link still occupies its
    // name. A status that cannot be determined at all counts as free, which also keeps the loop
    // from running on.
    const fs::file_type type = fs::symlink_status(p, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
  };
  for (unsigned n = 1; taken(candidate); ++n) {
    candidate = dir / fmt::format("{}_{}.yaml", stem, n);
  }
  return candidate;
}

// Keeps the newest `retain` backups (".yaml" and ".yml" files, whatever their names).
Result<void> prune_backups(const fs::path& dir, std::size_t retain) {
  // An entry that cannot be read is passed over: the others are still pruned.
  auto entries = platform::read_dir_entries(dir);
  if (!entries) return std::unexpected(AppError::io(dir, IoError(entries.error())));
  if (entries->unreadable > 0) {
    log::get(kLog)->warn("Skipped {} unreadable entries of the Hermes config backups", entries->unreadable);
  }
  struct Entry {
    fs::path path;
    std::optional<fs::file_time_type> mtime;
  };
  std::vector<Entry> backups;
  for (const fs::path& p : entries->paths) {
    const std::string ext = p.extension().string();
    if (ext != ".yaml" && ext != ".yml") continue;
    std::error_code time_ec;
    auto mtime = fs::last_write_time(p, time_ec);
    backups.push_back({p, time_ec ? std::nullopt : std::optional(mtime)});
  }
  if (backups.size() <= retain) return {};
  std::stable_sort(backups.begin(), backups.end(), [](const Entry& a, const Entry& b) {
    // Backups without a readable time sort as the oldest and are removed first; two of them
    // compare equal, which keeps the ordering valid for the sort.
    if (!a.mtime || !b.mtime) return !a.mtime && b.mtime;
    return *a.mtime < *b.mtime;
  });
  // Adding to i avoids an unsigned subtraction. With 5 backups and a `retain` of 2, entries 0, 1
  // and 2 go and the two newest stay.
  for (std::size_t i = 0; i + retain < backups.size(); ++i) {
    std::error_code rm_ec;
    // remove also returns false for a file that is already gone, which is no error. A real failure
    // is only logged, so an undeletable backup does not stop the config write.
    if (!fs::remove(backups[i].path, rm_ec) && rm_ec) {
      log::get(kLog)->warn("Failed to remove old Hermes config backup {}: {}", backups[i].path.string(),
                           rm_ec.message());
    }
  }
  return {};
}

}  // namespace

void set_after_read_hook(std::function<void()> hook) { after_read_hook() = std::move(hook); }

// One lock for all callers; constinit has it initialized at compile time, so it is usable even
// during static initialization.
sync_utils::FileOperationLock& hermes_write_lock() {
  static constinit sync_utils::FileOperationLock lock;
  return lock;
}

fs::path config_path() { return get_hermes_dir() / "config.yaml"; }

fs::path backup_dir() { return config::get_app_config_dir() / "backups" / "hermes"; }

// Decides by the first colon alone: "a:" and "a: b:c" are key lines, "a:b" is not. Indented lines,
// comments and anything starting with "-", such as "---" or an unindented list item, are not
// either.
bool is_top_level_key_line(std::string_view line) {
  if (line.empty()) return false;
  const char first = line.front();
  if (first == ' ' || first == '\t' || first == '#' || first == '-') return false;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  if (colon + 1 == line.size()) return true;
  const char next = line[colon + 1];
  return next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

// Gives byte offsets, the end exclusive, of the first block with that key. In "a: 1\nb:\n  x:
// 2\nc: 3\n" the section "b" is (5, 15), from its key line up to "c". The last section reaches to
// the end of the text.
std::optional<std::pair<std::size_t, std::size_t>> find_yaml_section_range(std::string_view text,
                                                                          std::string_view section) {
  const std::vector<Line> lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!heads_section(lines[i].text, section)) continue;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (is_top_level_key_line(lines[j].text)) return std::pair(lines[i].offset, lines[j].offset);
    }
    return std::pair(lines[i].offset, text.size());
  }
  return std::nullopt;
}

// Repeated top-level keys are reduced to their last block before parsing; repeats at deeper levels
// are left to the parser.
Result<yaml::Value> parse_hermes_text(std::string_view text) {
  std::vector<Line> key_lines;
  for (const Line& line : split_lines(text)) {
    if (is_top_level_key_line(line.text)) key_lines.push_back(line);
  }
  std::map<std::string_view, int> counts;
  bool repeated = false;
  for (const Line& line : key_lines) repeated |= ++counts[key_of(line.text)] > 1;
  const std::string rebuilt = repeated ? without_earlier_duplicates(text, key_lines) : std::string();
  // The view may point into `rebuilt`, which therefore has to stay alive through the parse.
  auto parsed = yaml::parse(repeated ? std::string_view(rebuilt) : text);
  if (!parsed) {
    return std::unexpected(
        AppError::config(fmt::format("Failed to parse Hermes config as YAML: {}", parsed.error().to_string())));
  }
  return std::move(*parsed);
}

Result<yaml::Value> read_hermes_config() {
  const fs::path path = config_path();
  VZ_TRY(std::string text, current_text(path));
  // A missing or blank file reads as an empty mapping, not as an error.
  if (is_blank(text)) return yaml::Value::mapping();
  return parse_hermes_text(text);
}

Result<boost::json::value> yaml_to_json(const yaml::Value& value) {
  auto converted = yaml::to_json(value);
  if (!converted) {
    return std::unexpected(
        AppError::config(fmt::format("Failed to convert YAML to JSON: {}", converted.error().to_string())));
  }
  return std::move(*converted);
}

Result<yaml::Value> json_to_yaml(const boost::json::value& value) { return yaml::from_json(value); }

// The caller must hold hermes_write_lock. Returns the backup's path, or none when nothing changed
// or there was no earlier text to back up.
Result<std::optional<std::string>> write_yaml_section_to_config_locked(std::string_view section,
                                                                       const yaml::Value& value, const Clock& clock) {
  const fs::path path = config_path();
  // Taken before anything is written, because it decides the file mode further down.
  const bool existed = metadata_readable(path);
  VZ_TRY(std::string current, current_text(path));

  // Wrapping the value under its key lets the emitter write the key line and the indentation along
  // with it.
  yaml::Mapping wrapper;
  wrapper.append(yaml::Value(section), value);
  auto emitted = yaml::emit(yaml::Value(std::move(wrapper)));
  if (!emitted) {
    return std::unexpected(AppError::config(
        fmt::format("Failed to serialize YAML section '{}': {}", section, emitted.error().to_string())));
  }
  const std::string& section_text = *emitted;

  std::string next;
  if (auto range = find_yaml_section_range(current, section)) {
    next.append(current, 0, range->first);
    next.append(section_text);
    std::string_view rest = std::string_view(current).substr(range->second);
    std::string kept;
    // Later blocks of the same section must go too: readers keep the last occurrence, so a
    // leftover one would override the new value. Setting m to 9 in "m: 1\nx: 2\nm: 3\n" keeps only
    // "x: 2\n" from the rest and gives "m: 9\nx: 2\n".
    while (auto again = find_yaml_section_range(rest, section)) {
      kept.append(rest.substr(0, again->first));
      rest = rest.substr(again->second);
    }
    kept.append(rest);
    if (!section_text.ends_with('\n') && !kept.empty() && !kept.starts_with('\n')) next.push_back('\n');
    next.append(kept);
  } else {
    next = current;
    // Without this a last line lacking its newline would run into the new section's key.
    if (!next.empty() && !next.ends_with('\n')) next.push_back('\n');
    next.append(section_text);
    if (next.empty() || !next.ends_with('\n')) next.push_back('\n');
  }
  // An identical result makes no backup and leaves the file untouched.
  if (next == current) return std::optional<std::string>();

  // A splice is only as good as the text around it: a file Hermes could read must stay readable.
  if (!is_blank(current) && parse_hermes_text(current)) {
    if (auto reparsed = parse_hermes_text(next); !reparsed) {
      return std::unexpected(AppError::config(fmt::format(
          "Hermes config section '{}' not written: the result would not parse as YAML ({})", section,
          reparsed.error().to_string())));
    }
  }

  std::optional<std::string> backup;
  // The old text is saved before the config is touched, and a failure here returns with the config
  // unchanged. Pruning comes after the new backup is written, so that one counts towards the
  // number retained.
  if (!current.empty()) {
    const fs::path dir = backup_dir();
    VZ_TRY_VOID(config::create_parent_dirs(dir));
    const fs::path target = free_backup_name(dir, clock);
    VZ_TRY_VOID(config::atomic_write_private(target, current));
    VZ_TRY_VOID(prune_backups(dir, settings::effective_backup_retain_count()));
    backup = target.string();
  }

  VZ_TRY_VOID(config::create_parent_dirs(path.parent_path()));
  // A newly created file is readable and writable by its owner only; for an existing one no mode
  // is requested.
  const std::optional<mode_t> mode = existed ? std::nullopt : std::optional<mode_t>(0600);
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, next, mode, false));
  VZ_TRY_VOID(std::move(staged).commit());
  log::get(kLog)->debug("Hermes config section '{}' written to \"{}\"", section, path.string());
  return backup;
}

Result<std::optional<std::string>> write_yaml_section_to_config(std::string_view section, const yaml::Value& value,
                                                                const Clock& clock) {
  // Held from the first read to the commit, so another writer using this lock cannot change the
  // file in between and have its section overwritten with stale text.
  auto guard = sync_utils::lock_file_operation(hermes_write_lock());
  return write_yaml_section_to_config_locked(section, value, clock);
}

}  // namespace vevodaz::hermes_config
