// OpenCode's configuration file ("opencode.jsonc", else "opencode.json" in the OpenCode directory),
// loaded as a comment- and layout-keeping document and written back only when an edit changed its
// bytes and nobody else changed the file in the meantime.
//
//   // Every OpenCode writer goes through one edit cycle under `opencode_config_lock`:
//   VZ_TRY_VOID(opencode_config::edit_config([&](boost::json::object& root) -> Result<void> {
//     root["model"] = "vantrel/gpt-5";
//     return {};
//   }));
//
//   // Reads take no lock; a missing file reads as the new-file document {"$schema": ...}.
//   VZ_TRY(auto path, opencode_config::get_opencode_config_path());
//   VZ_TRY(boost::json::value root, opencode_config::read_opencode_config_from_path(path));
//
// The save compares the file's bytes with the bytes read at load: a file that appeared, vanished or
// changed in between is refused with "OpenCode config changed on disk. Please reload and try
// again: {path}" and nothing is written. An existing file keeps its permissions; a file the engine
// creates is 0600, since it may come to hold provider keys.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"
#include "engine/formats/json5/jsonc_document.h"

namespace vevodaz::opencode_config {

// The "$schema" of a configuration file the engine creates: OpenCode's published schema.
inline constexpr std::string_view kSchemaUrl = "https://opencode.ai/config.json";

// Serialises every edit of OpenCode's configuration file made by this process, from before the
// path is resolved until after the write. Within it no other lock is taken; the OpenCode plugin
// writer takes it while holding its own operation lock, never the other way round.
inline constinit sync_utils::FileOperationLock opencode_config_lock;

// The OpenCode directory override of the settings when one is set, else <home>/.config/opencode
// (that folder under the home itself, whatever XDG_CONFIG_HOME says). Never fails; the directory
// need not exist and is never created here.
std::filesystem::path get_opencode_dir();

// "opencode.jsonc" in the OpenCode directory when it exists, else "opencode.json" there (existing
// or not). A failed existence test is an I/O error naming the tested path.
[[nodiscard]] Result<std::filesystem::path> get_opencode_config_path();

// One loaded configuration file.
class OpenCodeDocument {
 public:
  // Reads and parses the file; a missing file yields the new-file document and no loaded bytes.
  // Errors: I/O naming the path; Config "Invalid UTF-8 in OpenCode config {path}: {why}";
  // Config "Invalid OpenCode config {path}: {parser's message}".
  [[nodiscard]] static Result<OpenCodeDocument> load(const std::filesystem::path& path);

  // Writes the document when its text differs from the loaded bytes; refuses (Config, the
  // changed-on-disk text) when the file is no longer what was loaded. Nothing is written on error.
  [[nodiscard]] static Result<void> save(OpenCodeDocument document);

  const std::filesystem::path& path() const { return path_; }
  formats::json5::JsoncDocument& document() { return document_; }
  const formats::json5::JsoncDocument& document() const { return document_; }
  // The file's bytes at load time; none when the file did not exist.
  const std::optional<std::string>& loaded_bytes() const { return loaded_bytes_; }

 private:
  OpenCodeDocument(std::filesystem::path path, formats::json5::JsoncDocument document,
                   std::optional<std::string> loaded)
      : path_(std::move(path)), document_(std::move(document)), loaded_bytes_(std::move(loaded)) {}

  std::filesystem::path path_;
  formats::json5::JsoncDocument document_;
  std::optional<std::string> loaded_bytes_;
};

// The file's current JSON value (an object); the new-file object when the file is missing. No lock.
[[nodiscard]] Result<boost::json::value> read_opencode_config_from_path(const std::filesystem::path& path);

// Changes a copy of the root object in place; an error ends the cycle with nothing written.
using ConfigEdit = std::function<Result<void>(boost::json::object& root)>;

// The edit cycle: takes `opencode_config_lock`, resolves the path, loads, lets `edit` change a copy
// of the current value, merges it into the document and saves when anything changed. The first
// error is returned unchanged; the lock is released on every path.
[[nodiscard]] Result<void> edit_config(const ConfigEdit& edit);

// The file's bytes; none when it does not exist. Other failures: I/O naming the path.
[[nodiscard]] Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);

// Whether the path exists (a link is followed). A failed query is an I/O error naming the path.
[[nodiscard]] Result<bool> path_exists(const std::filesystem::path& path);

}  // namespace vevodaz::opencode_config
