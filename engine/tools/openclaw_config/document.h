// OpenClaw's "openclaw.json" as a file: read as plain data, and one top-level section ("models" or
// "agents") rewritten with every other byte of the user's JSON5 kept.
//
//   VZ_TRY(boost::json::value config, openclaw_config::read_openclaw_config());  // the default when missing
//   VZ_TRY(auto outcome, openclaw_config::write_root_section("agents", agents));
//   outcome.warnings;       // what the health scan found in the file as written
//   outcome.backup_path;    // the copy of the text that was replaced, when there was one
//
//   // Computing the section from the very text the save will check against:
//   VZ_TRY(auto outcome, openclaw_config::rewrite_root_section("models", [&](const boost::json::value& config)
//       -> Result<std::optional<boost::json::value>> { ... return models; }));
//
// What a rewrite keeps byte for byte: every member of the root object but the one rewritten, with
// its key as written (bare, double- or single-quoted), its comments and white space; the rewritten
// member's key and the texts around its colon and comma. The new section value is written as
// two-space pretty JSON, its continuation lines indented like the root's members. A section the file
// lacks is appended as the last member (bare key when it is an identifier, else double-quoted).
// A file that does not exist is taken to hold the default document (`kDefaultDocument`).
//
// What a rewrite refuses, writing nothing and leaving no backup: a file created, deleted or changed
// since it was read ("OpenClaw config changed on disk. Please reload and try again."), a root that
// is not an object, a section that does not serialise, and a result that would not read back as
// JSON5 ("Failed to parse newly written OpenClaw config as JSON5: {}"). A rewrite that changes
// nothing writes nothing.
//
// Before an existing file is replaced, its old text is copied to
// <engine dir>/backups/openclaw/openclaw_%Y%m%d_%H%M%S.json5 (local time; "_1", "_2", ... before
// ".json5" for a name taken), owner-only, and that folder's ".json" and ".json5" files are trimmed
// to `settings::effective_backup_retain_count()`, oldest first; other files there are never
// touched. A newly created "openclaw.json" is owner-only; an existing one keeps its mode.
//
// Every rewrite in the process serialises on `openclaw_write_lock()` from the on-disk comparison
// to the write; loading and editing run before it, and the comparison catches any change made in
// between. Reading as data takes no lock. Errors are `AppError`: I/O errors name the path, the
// others are of the configuration kind. Every call blocks on the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/core/sync_utils.h"
#include "engine/formats/json5/round_trip.h"

namespace vevodaz::openclaw_config {

// What a missing "openclaw.json" is taken to hold (59 bytes).
inline constexpr std::string_view kDefaultDocument = "{\n  models: {\n    mode: 'merge',\n    providers: {},\n  },\n}\n";

// One problem the health scan found: a stable `code`, an English `message`, and the dotted path of
// the key concerned when there is one.
struct OpenClawHealthWarning {
  std::string code;
  std::string message;
  std::optional<std::string> path;
  friend bool operator==(const OpenClawHealthWarning&, const OpenClawHealthWarning&) = default;
};

// A successful rewrite: the warnings for the file as it now stands (scan order) and the backup
// made of the replaced text (none when nothing was replaced).
struct OpenClawWriteOutcome {
  std::vector<OpenClawHealthWarning> warnings;
  std::optional<std::string> backup_path;
  friend bool operator==(const OpenClawWriteOutcome&, const OpenClawWriteOutcome&) = default;
};

// Serialises every rewrite of "openclaw.json" in the process; private to this tool's files. Take
// it with `sync_utils::lock_file_operation`.
sync_utils::FileOperationLock& openclaw_write_lock();

// "openclaw.json" in `get_openclaw_dir()`.
std::filesystem::path config_path();
// "backups/openclaw" in the engine directory.
std::filesystem::path backup_dir();

// The whole configuration as a JSON value (objects in file order), whatever its kind. A missing
// file gives {"models": {"mode": "merge", "providers": {}}}; an empty file is not missing. Errors:
// I/O naming the file; "Failed to parse OpenClaw config as JSON5: {}".
[[nodiscard]] Result<boost::json::value> read_openclaw_config();

// One file loaded for a rewrite: where it is, the text read (none: the file did not exist) and the
// layout-keeping tree of that text (of `kDefaultDocument` when none). Lives for one rewrite.
class OpenClawConfigDocument {
 public:
  // Reads and parses the file; no lock is taken. Errors: I/O naming the file; "Failed to parse
  // OpenClaw config as round-trip JSON5 document: {}"; "OpenClaw config root must be a JSON5 object".
  [[nodiscard]] static Result<OpenClawConfigDocument> load(std::filesystem::path path);
  // The same from a text already read (`text` none: the file did not exist).
  [[nodiscard]] static Result<OpenClawConfigDocument> from_text(std::filesystem::path path,
                                                                std::optional<std::string> text);

  // Makes `value` the whole value of the root member `key`, appending the member when there is none.
  // Errors: "Failed to serialize JSON section: {}"; "Failed to parse generated JSON5 section: {}".
  [[nodiscard]] Result<void> set_root_section(std::string_view key, const boost::json::value& value);

  // The document's text as it now stands.
  std::string render() const;

  // Under `openclaw_write_lock()`: checks the file still holds the text read at load, then backs up
  // and replaces it (see the file comment). `clock` names the backup.
  [[nodiscard]] Result<OpenClawWriteOutcome> save(const Clock& clock = Clock::system()) const;

  const std::optional<std::string>& text_read() const { return text_read_; }

 private:
  OpenClawConfigDocument(std::filesystem::path path, std::optional<std::string> text, formats::json5::RtText tree)
      : path_(std::move(path)), text_read_(std::move(text)), tree_(std::move(tree)) {}

  std::filesystem::path path_;
  std::optional<std::string> text_read_;
  formats::json5::RtText tree_;
};

// A new root member: `key` (bare when it is an identifier, else double-quoted), an empty text before
// the colon, one blank after it, `value`, `trailing` after the value, and no comma.
formats::json5::RtEntry make_root_pair(std::string_view key, formats::json5::RtValue value, std::string trailing);

// Computes a section from the configuration read for this rewrite (as `read_openclaw_config` would
// give it); none means there is nothing to write.
using SectionFn = std::function<Result<std::optional<boost::json::value>>(const boost::json::value& config)>;

// Loads the file once, hands its data to `compute`, sets the root member `key` to the section it
// returns and saves, checking the file against that same text: a change made by anyone after the
// load fails the save instead of being overwritten. When `compute` returns none, or an error,
// nothing is written (an empty outcome, or that error). Read errors are `read_openclaw_config`'s.
[[nodiscard]] Result<OpenClawWriteOutcome> rewrite_root_section(std::string_view key, const SectionFn& compute,
                                                                const Clock& clock = Clock::system());

// Makes `value` the whole value of the root member `key` and saves (see the file comment).
[[nodiscard]] Result<OpenClawWriteOutcome> write_root_section(std::string_view key, const boost::json::value& value,
                                                              const Clock& clock = Clock::system());

// The configuration problems of `value`, in scan order: an unsupported "tools.profile", a legacy
// "agents.defaults.timeout", "env.vars" or "env.shellEnv" that is not an object. Never fails.
std::vector<OpenClawHealthWarning> scan_openclaw_health_from_value(const boost::json::value& value);
OpenClawHealthWarning warning(std::string code, std::string message, std::optional<std::string> path);

}  // namespace vevodaz::openclaw_config
