/*
 * Edits one top-level section of OpenClaw's JSON5 file while keeping the rest of its text. A write
 * reads the file, parses it into a layout-keeping tree, swaps or appends one root entry and
 * renders the tree again. The text first read travels with the document, because save compares it
 * with the bytes on disk, under a process-wide lock, before it makes a backup and replaces the
 * file. Plain-data parsing runs beside the tree: it feeds section computation, proves that the
 * rendered text reads back and supplies the value for the health scan.
 */
#include "engine/tools/openclaw_config/document.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "engine/settings/accessors.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/openclaw_config.h"

namespace vevodaz::openclaw_config {

namespace fs = std::filesystem;
namespace json5 = formats::json5;
using json5::RtEntry;
using json5::RtObject;
using json5::RtScalar;
using json5::RtValue;

namespace {

constexpr std::string_view kLog = "openclaw_config";
constexpr std::string_view kChangedOnDisk = "OpenClaw config changed on disk. Please reload and try again.";

std::string tree_error_text(const json5::TreeError& e) { return e.error.to_string(); }

// The file's text; none when it does not exist.
Result<std::optional<std::string>> read_optional_text(const fs::path& path) {
  VZ_TRY(auto bytes, dsh_config::read_bytes(path));
  // An absent file stays distinct from an empty one: empty text goes on to the parser, which
  // rejects it.
  if (!bytes) return std::optional<std::string>();
  VZ_TRY(std::string text, dsh_config::as_text(path, std::move(*bytes)));
  return std::optional<std::string>(std::move(text));
}

// `message` is a format string with one {} for the parser's error. It is known only at run time,
// hence fmt::runtime.
Result<boost::json::value> parse_as_data(std::string_view text, std::string_view message) {
  auto value = json5::parse(text);
  if (!value) return std::unexpected(AppError::config(fmt::format(fmt::runtime(message), value.error().to_string())));
  return std::move(*value);
}

// Must hold the same data as kDefaultDocument, mode before providers: a missing file is read
// through this value but edited through that text.
boost::json::value default_config() {
  boost::json::object models;
  models["mode"] = "merge";
  models["providers"] = boost::json::object();
  boost::json::object root;
  root["models"] = std::move(models);
  return root;
}

// ASCII only; a key with any other character gets quotes, which JSON5 accepts for every key.
// "$ref" and "_x9" pass, "9lives" and "a b" do not.
bool is_identifier(std::string_view key) {
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_'; };
  if (key.empty() || !head(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// A key as written, without its quotes (nothing unescaped).
std::string_view key_chars(const RtValue& key) {
  const auto& s = std::get<RtScalar>(key.node);
  std::string_view text = s.text;
  // The first and last characters of a string token are its quotes, so 'models', "models" and bare
  // models all give the same characters and match the same key.
  if (s.kind == RtScalar::Kind::String && text.size() >= 2) return text.substr(1, text.size() - 2);
  return text;
}

// The last line of `ws` with one indentation step taken off.
std::string dedent_last_line(const std::string& ws) {
  // `ws` must contain a newline; the caller has checked that. For "\n  " the head is empty and the
  // last line is two blanks, so the result is "\n".
  const std::size_t nl = ws.rfind('\n');
  std::string head = ws.substr(0, nl);
  std::string last = ws.substr(nl + 1);
  // Tab, then two blanks, then one: at most one step comes off, so four blanks become two.
  if (last.ends_with('\t')) {
    last.pop_back();
  } else if (last.ends_with("  ")) {
    last.resize(last.size() - 2);
  } else if (last.ends_with(' ')) {
    last.pop_back();
  }
  return head + "\n" + last;
}

std::string local_stamp(const Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.utc_now());
  // localtime_r fills this local object instead of storage shared between threads.
  std::tm local{};
  ::localtime_r(&now, &local);
  // The stamp takes 15 characters with a four-digit year, so the buffer has room to spare.
  // strftime returns the length without the terminator.
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return std::string(buf, n);
}

// Keeps the newest `retain` of the folder's ".json" and ".json5" files; nothing else is touched.
Result<void> prune_backups(const fs::path& dir, std::uint32_t retain) {
  struct Entry {
    fs::path path;
    // None when the time could not be read.
    std::optional<fs::file_time_type> mtime;
  };
  std::vector<Entry> backups;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // increment(ec) reports a failure through ec instead of throwing; the check after the loop tells
  // an early stop from the real end.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    if (ext != ".json" && ext != ".json5") continue;
    std::error_code kind_ec;
    // A directory named like a backup is neither removed nor counted towards `retain`.
    if (it->is_directory(kind_ec)) continue;
    std::error_code time_ec;
    auto t = fs::last_write_time(p, time_ec);
    backups.push_back({p, time_ec ? std::nullopt : std::optional(t)});
  }
  if (ec) return std::unexpected(AppError::io(dir, IoError(ec)));
  // This also keeps the subtraction below from wrapping around, as both operands are unsigned.
  if (backups.size() <= retain) return {};
  std::stable_sort(backups.begin(), backups.end(), [](const Entry& a, const Entry& b) {
    // An unknown time sorts before every known one, and two unknown times count as equal. That
    // keeps the ordering consistent for the sort and puts such files first in line for removal.
    if (!a.mtime || !b.mtime) return !a.mtime && b.mtime.has_value();
    return *a.mtime < *b.mtime;
  });
  // With five backups and a `retain` of 3, indexes 0 and 1 go, the two oldest.
  for (std::size_t i = 0; i < backups.size() - retain; ++i) {
    std::error_code rm_ec;
    fs::remove(backups[i].path, rm_ec);
    // A file that cannot be removed is logged and skipped, so a stuck old backup does not block
    // the rewrite.
    if (rm_ec) {
      log::get(kLog)->warn("Failed to remove old OpenClaw config backup {}: {}", backups[i].path.string(),
                           rm_ec.message());
    }
  }
  return {};
}

// Copies `text` to a new owner-only backup file and trims the folder; the backup's path.
Result<fs::path> backup_text(std::string_view text, const Clock& clock) {
  const fs::path dir = backup_dir();
  VZ_TRY_VOID(config::create_parent_dirs(dir));
  const std::string base = "openclaw_" + local_stamp(clock);
  fs::path target = dir / (base + ".json5");
  for (unsigned n = 1;; ++n) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so even a dangling link counts as a taken name.
    const auto status = fs::symlink_status(target, ec);
    // Tested before ec, because a missing file may set ec as well and is the wanted outcome here.
    if (status.type() == fs::file_type::not_found) break;
    if (ec) return std::unexpected(AppError::io(target, IoError(ec)));
    target = dir / fmt::format("{}_{}.json5", base, n);
  }
  // Writing before pruning makes the new copy count towards the limit. An error from either step
  // reaches save before the configuration itself is touched.
  VZ_TRY_VOID(config::atomic_write_private(target, text));
  VZ_TRY_VOID(prune_backups(dir, settings::effective_backup_retain_count()));
  return target;
}

}  // namespace

sync_utils::FileOperationLock& openclaw_write_lock() {
  // constinit makes the lock ready before any code runs, so the first call needs no run-time
  // initialisation, whichever thread makes it.
  static constinit sync_utils::FileOperationLock lock;
  return lock;
}

fs::path config_path() { return get_openclaw_dir() / "openclaw.json"; }

fs::path backup_dir() { return config::get_app_config_dir() / "backups" / "openclaw"; }

Result<boost::json::value> read_openclaw_config() {
  const fs::path path = config_path();
  VZ_TRY(auto text, read_optional_text(path));
  if (!text) return default_config();
  return parse_as_data(*text, "Failed to parse OpenClaw config as JSON5: {}");
}

Result<OpenClawConfigDocument> OpenClawConfigDocument::load(fs::path path) {
  VZ_TRY(auto text, read_optional_text(path));
  return from_text(std::move(path), std::move(text));
}

Result<OpenClawConfigDocument> OpenClawConfigDocument::from_text(fs::path path, std::optional<std::string> text) {
  // Without a text the tree comes from kDefaultDocument while text_read_ stays none: the edit sees
  // the default members, and save still expects the file to be missing.
  auto tree = json5::parse_tree(text ? std::string_view(*text) : kDefaultDocument);
  if (!tree) {
    return std::unexpected(AppError::config(
        fmt::format("Failed to parse OpenClaw config as round-trip JSON5 document: {}", tree_error_text(tree.error()))));
  }
  // set_root_section takes the root with std::get<RtObject>, which throws for any other kind, so
  // arrays and scalars are turned away here.
  if (!tree->root.is_object()) return std::unexpected(AppError::config("OpenClaw config root must be a JSON5 object"));
  return OpenClawConfigDocument(std::move(path), std::move(text), std::move(*tree));
}

RtEntry make_root_pair(std::string_view key, RtValue value, std::string trailing) {
  RtScalar k;
  if (is_identifier(key)) {
    k.kind = RtScalar::Kind::Identifier;
    k.text = std::string(key);
  } else {
    k.kind = RtScalar::Kind::String;
    // Writing the key as a JSON string adds the double quotes and the escapes it needs.
    k.text = formats::json::write_compact(boost::json::value(boost::json::string(key))).value();
  }
  RtEntry e;
  e.key.node = std::move(k);
  e.value = std::move(value);
  e.after_colon = " ";
  // after_comma stays unset, so `trailing` leads straight from the value to the closing brace.
  e.after_value = std::move(trailing);
  return e;
}

Result<void> OpenClawConfigDocument::set_root_section(std::string_view key, const boost::json::value& value) {
  auto& root = std::get<RtObject>(tree_.root.node);
  // A bare "{}" has no layout to copy and gets a line break and two blanks. "{\n\t}" already has
  // leading text and keeps its tab.
  if (root.entries.empty() && root.leading.empty()) root.leading = "\n  ";
  const std::string& opening = root.leading;
  // What follows the last newline before the first key is the members' indentation. "{\n  a: 1\n}"
  // gives an indent of two blanks and a line break of "\n  "; "{a: 1}" gives two empty strings, so
  // a new member stays on the same line.
  const std::size_t last_nl = opening.rfind('\n');
  const std::string indent = last_nl == std::string::npos ? std::string() : opening.substr(last_nl + 1);
  const std::string line_break = last_nl == std::string::npos ? std::string() : "\n" + indent;

  auto pretty = formats::json::write_pretty(value);
  if (!pretty) {
    return std::unexpected(AppError::config(fmt::format("Failed to serialize JSON section: {}", pretty.error().to_string())));
  }
  std::string section = std::move(*pretty);
  // Each line but the first is indented, as the first follows the key's colon. With an indent of
  // two blanks, "{\n  \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }". JSON escapes newlines inside
  // strings, so the split touches layout only.
  if (!indent.empty() && section.find('\n') != std::string::npos) {
    std::string joined;
    std::size_t start = 0;
    bool first = true;
    // `<=` admits a start equal to the size, which yields the empty last line of a text that ends
    // in a newline; the break then ends the loop.
    while (start <= section.size()) {
      std::size_t end = section.find('\n', start);
      std::string_view line =
          std::string_view(section).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!first) joined += "\n" + indent;
      joined += line;
      first = false;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    section = std::move(joined);
  }
  // Entries hold tree nodes, so the text is parsed back into one. This comes before any entry is
  // changed, so a failure leaves the members as they were.
  auto parsed = json5::parse_tree(section);
  if (!parsed) {
    return std::unexpected(
        AppError::config(fmt::format("Failed to parse generated JSON5 section: {}", tree_error_text(parsed.error()))));
  }
  RtValue new_value = std::move(parsed->root);

  // The first match wins and only its value is replaced. With both 'models' and models present,
  // the second one stays as it is.
  for (RtEntry& e : root.entries) {
    if (key_chars(e.key) == key) {
      e.value = std::move(new_value);
      return {};
    }
  }

  // A new last member must take over the text that stood before the closing brace, or the brace
  // and any comment there would lose their place.
  std::string trailing;
  if (!root.entries.empty()) {
    RtEntry& last = root.entries.back();
    // The last member already ends in a comma. For "{\n  a: 1,\n}" the "\n" after the comma moves
    // to the new member, and "\n  " takes its place.
    if (last.after_comma) {
      trailing = *last.after_comma;
      last.after_comma = line_break;
    } else {
      // No comma yet: the text after the value moves behind the new member, and setting
      // after_comma brings the comma in. A comment after the old last value thus ends up after the
      // new one.
      trailing = std::exchange(last.after_value, std::string());
      last.after_comma = line_break;
    }
  } else if (last_nl != std::string::npos) {
    // The object was empty, so its leading text ends in a member's indentation; the closing brace
    // needs one step less.
    trailing = dedent_last_line(opening);
  }
  root.entries.push_back(make_root_pair(key, std::move(new_value), std::move(trailing)));
  return {};
}

std::string OpenClawConfigDocument::render() const { return json5::render(tree_); }

Result<OpenClawWriteOutcome> OpenClawConfigDocument::save(const Clock& clock) const {
  // Held until the return, so two rewrites in this process cannot both pass the comparison below
  // against the same old text.
  auto guard = sync_utils::lock_file_operation(openclaw_write_lock());
  VZ_TRY(auto on_disk, dsh_config::read_bytes(path_));
  // Existence is compared along with the bytes: none equals only none, so a file that appeared or
  // vanished is refused too.
  if (on_disk != text_read_) return std::unexpected(AppError::config(std::string(kChangedOnDisk)));

  const std::string rendered = render();
  // A missing file never takes this branch, so it is created even when the text equals the default
  // document. The value is parsed for the warnings alone.
  if (on_disk && *on_disk == rendered) {
    VZ_TRY(auto value, parse_as_data(rendered, "Failed to parse unchanged OpenClaw config as JSON5: {}"));
    return OpenClawWriteOutcome{scan_openclaw_health_from_value(value), std::nullopt};
  }
  // The text must read back before anything is replaced: a file OpenClaw cannot read is worse than
  // a refused change.
  VZ_TRY(auto value, parse_as_data(rendered, "Failed to parse newly written OpenClaw config as JSON5: {}"));

  std::optional<std::string> backup;
  if (on_disk) {
    // A failed backup ends the save here, with the configuration still unchanged.
    VZ_TRY(fs::path made, backup_text(*on_disk, clock));
    backup = made.string();
    VZ_TRY_VOID(config::atomic_write(path_, rendered));
  } else {
    VZ_TRY_VOID(config::atomic_write_private(path_, rendered));
  }
  log::get(kLog)->debug("OpenClaw config written to {}", path_.string());
  return OpenClawWriteOutcome{scan_openclaw_health_from_value(value), std::move(backup)};
}

Result<OpenClawWriteOutcome> rewrite_root_section(std::string_view key, const SectionFn& compute, const Clock& clock) {
  const fs::path path = config_path();
  VZ_TRY(auto text, read_optional_text(path));
  boost::json::value config = default_config();
  if (text) {
    VZ_TRY(config, parse_as_data(*text, "Failed to parse OpenClaw config as JSON5: {}"));
  }
  // The write lock is not held while `compute` runs, so a slow callback holds up no other rewrite.
  VZ_TRY(auto section, compute(config));
  if (!section) return OpenClawWriteOutcome{};
  // Reuses the text that `config` was parsed from. A second read here could pick up a newer file,
  // and save would then accept a section computed from the older one.
  VZ_TRY(auto doc, OpenClawConfigDocument::from_text(path, std::move(text)));
  VZ_TRY_VOID(doc.set_root_section(key, *section));
  return doc.save(clock);
}

Result<OpenClawWriteOutcome> write_root_section(std::string_view key, const boost::json::value& value,
                                                const Clock& clock) {
  // The value was settled before this load, so changes made earlier go unnoticed. A section
  // derived from the file's contents belongs in rewrite_root_section.
  VZ_TRY(auto doc, OpenClawConfigDocument::load(config_path()));
  VZ_TRY_VOID(doc.set_root_section(key, value));
  return doc.save(clock);
}

OpenClawHealthWarning warning(std::string code, std::string message, std::optional<std::string> path) {
  return OpenClawHealthWarning{std::move(code), std::move(message), std::move(path)};
}

std::vector<OpenClawHealthWarning> scan_openclaw_health_from_value(const boost::json::value& value) {
  std::vector<OpenClawHealthWarning> out;
  // Passes null through so that lookups chain: the result is null when a step is missing or its
  // parent is not an object.
  auto at = [](const boost::json::value* v, std::string_view key) -> const boost::json::value* {
    if (v == nullptr || !v->is_object()) return nullptr;
    return v->as_object().if_contains(key);
  };
  if (const auto* profile = at(at(&value, "tools"), "profile"); profile != nullptr && profile->is_string()) {
    const std::string_view p = profile->as_string();
    // The comparison is case-sensitive, so "Full" gets a warning; a profile that is not a string
    // does not reach it.
    if (p != "full" && p != "coding" && p != "minimal" && p != "messaging") {
      out.push_back(warning("invalid_tools_profile", fmt::format("tools.profile uses unsupported value '{}'.", p),
                            "tools.profile"));
    }
  }
  // Presence alone counts, so even a null timeout gives the warning.
  if (at(at(at(&value, "agents"), "defaults"), "timeout") != nullptr) {
    out.push_back(warning("legacy_agents_timeout",
                          "agents.defaults.timeout is deprecated; use agents.defaults.timeoutSeconds.",
                          "agents.defaults.timeout"));
  }
  // A missing env.vars gives no warning, but null does, since it is present and not an object.
  if (const auto* vars = at(at(&value, "env"), "vars"); vars != nullptr && !vars->is_object()) {
    out.push_back(warning("stringified_env_vars",
                          "env.vars should be an object. The current value looks stringified or malformed.", "env.vars"));
  }
  if (const auto* shell = at(at(&value, "env"), "shellEnv"); shell != nullptr && !shell->is_object()) {
    out.push_back(warning("stringified_env_shell_env",
                          "env.shellEnv should be an object. The current value looks stringified or malformed.",
                          "env.shellEnv"));
  }
  return out;
}

}  // namespace vevodaz::openclaw_config
