// A tool's JSON MCP file ({"mcpServers": {id: entry}, ...}) read, edited and written back without
// losing what the user wrote: comments (where the tool's syntax allows them), layout, line ends,
// a byte order mark and every member the engine does not own stay byte for byte.
//
//   json_file::ReadRules rules{.syntax_error = "Invalid Kimi Code MCP JSON"};
//   VZ_TRY(auto file, json_file::read(path, rules));
//   boost::json::value wanted = file.value;                        // compute the whole new value
//   auto& entry = json_file::servers(wanted.as_object())[id];       // ... on a copy
//   VZ_TRY_VOID(json_file::write(file, wanted, {.final_newline = true}));
//
// `read` gives the root value and, for an existing file, the lossless document; `write` merges the
// wanted value into that document (only members that differ change; a removed member leaves
// its neighbours where they were) or, for a new or blank file, writes two-space pretty JSON. Every
// write is staged beside the target and renamed over it (links followed), so the file is replaced
// whole or not at all.
//
// Only "not found" counts as a missing file: any other failure to read it (permissions, a link
// loop, a directory in its place, text that is not UTF-8) is an I/O error naming the path, so a
// file the engine cannot see is never replaced by one holding only "mcpServers".
//
// Nothing here locks: callers hold their tool's file lock around read, edit and write.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/json5/jsonc_document.h"

namespace vevodaz::mcp::json_file {

// How a tool's program reads its file, so the engine reads it the same way.
struct ReadRules {
  // JSON5 (comments, trailing commas, single quotes, ...) instead of strict JSON.
  bool json5 = false;
  // Strict JSON once `//` and `/* */` comments are blanked out (how Gemini CLI reads its settings);
  // the comments stay in the file. Ignored with `json5`.
  bool comments = false;
  // Leading U+FEFF characters are skipped (and written back unchanged); otherwise a byte order
  // mark is a syntax error.
  bool skip_boms = false;
  // Text that is empty or only white space (after any skipped marks) reads like a missing file;
  // otherwise it is a syntax error.
  bool blank_is_missing = false;
  // The configuration error (AppError::config) for text that does not parse. Without it the
  // error is AppError::json naming the path and the parser's message.
  std::optional<std::string> syntax_error;
};

// A file as read.
struct File {
  std::filesystem::path path;
  // The file was there (blank or not). Decides the mode of the next write.
  bool existed = false;
  // The root value: {} for a missing or blank file; any JSON value otherwise.
  boost::json::value value = boost::json::object();
  // The skipped byte order marks, written back in front of the document.
  std::string boms;
  // The editable document, when the file existed, was not blank and its root is an object.
  std::optional<formats::json5::JsoncDocument> doc;
};

// Reads `path` by `rules`. Errors: AppError::io naming the path for any failure but "not found";
// the syntax error of `rules`. Any root value is returned; callers refuse the ones they cannot use.
[[nodiscard]] Result<File> read(const std::filesystem::path& path, const ReadRules& rules);

// The permission bits a write gives the file.
enum class Mode {
  // Always owner-only (0600), the file's earlier bits notwithstanding.
  kPrivate,
  // An existing file keeps its bits; a new one is created owner-only (0600), since entries carry
  // tokens in "env" and "headers".
  kKeepExisting,
};

struct WriteRules {
  // A new file ends with one line feed (the document's own ending is kept for an existing one).
  bool final_newline = false;
  Mode mode = Mode::kPrivate;
};

// The file's text. Nothing when it does not exist; AppError::io naming the path for any other
// failure, text that is not UTF-8 included. For the tools' files in other formats.
[[nodiscard]] Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// Stages `bytes` beside `path` and renames them over it (parent directories created, links
// followed). `existed`: whether the file was there when read, for `Mode::kKeepExisting`.
[[nodiscard]] Result<void> write_bytes(const std::filesystem::path& path, std::string_view bytes, Mode mode,
                                       bool existed);

// Writes `wanted` (an object) as the file's new content (both taken over), creating missing parent directories.
// An existing document is edited in place and checked by reading the result back; a missing or
// blank file gets pretty JSON. Writes also when nothing changed (the bytes are then the same).
// Errors: AppError::config for a root that is not an object or an edit that does not read back;
// AppError::json_serialize for a value the writer refuses; the errors of the staged write.
[[nodiscard]] Result<void> write(File file, boost::json::value wanted, const WriteRules& rules);

// The bytes `write` would write, without writing them.
[[nodiscard]] Result<std::string> render(File file, boost::json::value wanted,
                                         const WriteRules& rules);

// The root's "mcpServers" object, appended empty when absent. Throws nothing; a member that is
// not an object is replaced, so check it with `servers_if_object` first when that matters.
boost::json::object& servers(boost::json::object& root);

// The root's "mcpServers" when it is an object; nullptr when absent or of another type.
const boost::json::object* servers_if_object(const boost::json::value& root);

// Removes `keys` from `entry`, later members moving up one place each (no reordering).
void remove_keys(boost::json::object& entry, std::initializer_list<std::string_view> keys);

// Removes one member, keeping the order of the others. True when it was there.
bool remove_member(boost::json::object& object, std::string_view key);

// Puts every member of `from` into `into` in `from`'s order: a key already in `into` takes the
// new value in its place, others are appended.
void put_members(boost::json::object& into, const boost::json::object& from);

}  // namespace vevodaz::mcp::json_file
