// Hermes' "config.yaml" as a file: a tolerant read into a YAML value, conversions to and from the
// engine's JSON values, and the rewrite of one top-level section as text, every other byte kept.
//
//   VZ_TRY(formats::yaml::Value doc, hermes_config::read_hermes_config());   // {} when missing
//   {
//     auto guard = sync_utils::lock_file_operation(hermes_config::hermes_write_lock());
//     VZ_TRY(auto backup, hermes_config::write_yaml_section_to_config_locked("mcp_servers", servers));
//   }
//   VZ_TRY(auto backup, hermes_config::write_yaml_section_to_config("model", model));  // takes the lock
//
// What a section write keeps byte for byte: everything before the section's first header line and
// everything after its range, except further copies of the same section (they are cut out, so the
// file then holds the section once, where it first stood). The range runs from the header line to
// the next top-level key line, so comment and blank lines that follow a section belong to it and
// are rewritten with it; the section itself is written fresh by the YAML writer ("\n" line ends).
// A missing section is appended at the end of the file.
//
// What a section write refuses, writing nothing and leaving no backup: a result that would no
// longer read as YAML when the file did before (a file whose top level is a sequence cannot take a
// "custom_providers:" key). A write that changes nothing writes nothing.
//
// Before a file with content is replaced, its old text is copied to
// <engine dir>/backups/hermes/hermes_%Y%m%d_%H%M%S.yaml (local time; "_1", "_2", ... for a name
// taken), owner-only, and the folder is trimmed to `settings::effective_backup_retain_count()`
// files ending ".yaml" or ".yml", oldest first. A newly created "config.yaml" is owner-only; an
// existing one keeps its mode.
//
// Errors are `AppError`: I/O errors name the path; the others are of the configuration kind.
// Every call runs on the calling thread and blocks on the file system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/core/sync_utils.h"
#include "engine/formats/yaml/value.h"

namespace vevodaz::hermes_config {

// Serialises every read-modify-write of "config.yaml" by the engine. Take it with
// `sync_utils::lock_file_operation`. Not reentrant: code that holds it calls the `_locked` forms.
sync_utils::FileOperationLock& hermes_write_lock();

// "config.yaml" in `get_hermes_dir()`.
std::filesystem::path config_path();

// The folder the section writer keeps its backups in: "backups/hermes" in the engine directory.
std::filesystem::path backup_dir();

// The file as one YAML value. A file that cannot be stat'ed (missing), is empty or holds only white
// space reads as an empty mapping. When a top-level key occurs more than once, only its last block
// is kept (a warning per dropped block). The value is returned as parsed, mapping or not.
// Errors: I/O naming the file (unreadable, not UTF-8); "Failed to parse Hermes config as YAML: {}".
// Takes no lock.
[[nodiscard]] Result<formats::yaml::Value> read_hermes_config();

// The duplicate-tolerant parse of `text` that `read_hermes_config` applies to the file's content.
[[nodiscard]] Result<formats::yaml::Value> parse_hermes_text(std::string_view text);

// YAML value -> JSON value. Error: "Failed to convert YAML to JSON: {}" (a key JSON cannot hold,
// two keys with the same text, a float that is not finite).
[[nodiscard]] Result<boost::json::value> yaml_to_json(const formats::yaml::Value& value);
// JSON value -> YAML value. Never fails today; kept fallible for its callers.
[[nodiscard]] Result<formats::yaml::Value> json_to_yaml(const boost::json::value& value);

// A line (split at "\n" only, a trailing "\r" kept) that starts a top-level key: not empty, not
// starting with space, tab, "#" or "-", and whose first ":" ends the line or is followed by space,
// tab, "\r" or "\n".
bool is_top_level_key_line(std::string_view line);

// Byte offsets [start, end) of the first section headed `section:` in `text`: from its header line
// to the start of the next top-level key line or the end of the text. 'model_x:' and 'model:x' do
// not head "model"; 'model:', 'model: {}' and 'model:\r' do.
std::optional<std::pair<std::size_t, std::size_t>> find_yaml_section_range(std::string_view text,
                                                                          std::string_view section);

// Replaces (or appends) the top-level section `section` with `value`, under the caller's hold of
// `hermes_write_lock()`. Returns the backup's path text, or none when no backup was made (the file
// was missing or empty, or nothing changed). On any error the file is as it was; a backup is left
// only when the failure came after it (staging or replacing the file).
// `clock` names the backup (tests pass a manual one).
[[nodiscard]] Result<std::optional<std::string>> write_yaml_section_to_config_locked(
    std::string_view section, const formats::yaml::Value& value, const Clock& clock = Clock::system());

// `write_yaml_section_to_config_locked` holding `hermes_write_lock()` for the call.
[[nodiscard]] Result<std::optional<std::string>> write_yaml_section_to_config(
    std::string_view section, const formats::yaml::Value& value, const Clock& clock = Clock::system());

// Tests: `hook` runs on the reading thread right after every read of "config.yaml" by this module
// (a fault injected there shows which lock the reader held). Set it only while no other call runs;
// an empty function removes it.
void set_after_read_hook(std::function<void()> hook);

}  // namespace vevodaz::hermes_config
