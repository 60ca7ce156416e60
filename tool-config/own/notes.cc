/*
 * Keeps one optional note per tool in a single JSON object: each call reads the whole file afresh,
 * and set writes the whole object back even after a removal.
 */
#include "tool-config/own/notes.h"

#include <boost/json/object.hpp>

#include "engine/core/config_write.h"
#include "engine/formats/json/helpers.h"
#include "tool-config/files.h"
#include "tool-config/own/json_file.h"

namespace vevodaz::tool_config::own::notes {

std::filesystem::path path() { return data_dir() / "tool-notes.json"; }

std::optional<std::string> get(Tool tool) {
  auto value = read_json(path());
  // The order matters: each check makes the next dereference valid, from read error to missing
  // file to non-object.
  if (!value || !*value || !(*value)->is_object()) return std::nullopt;
  const auto* note = (*value)->get_object().if_contains(display_name(tool));
  if (note == nullptr || !note->is_string()) return std::nullopt;
  return std::string(note->get_string());
}

ToolResult<void> set(Tool tool, const std::optional<std::string>& note) {
  const auto file = path();
  // A read error returns here, so broken text is never overwritten by a fresh object.
  VZ_TRY(auto value, read_json(file));
  boost::json::object obj;
  if (value && value->is_object()) obj = std::move(value->get_object());
  if (note) {
    obj[display_name(tool)] = *note;
  } else {
    formats::json::swap_erase(obj, display_name(tool));
  }
  VZ_TRY_VOID(from_engine(config::create_parent_dirs(file.parent_path())));
  return write_json(file, obj, files::Permissions::KeepPermissions);
}

}  // namespace vevodaz::tool_config::own::notes
