// The notes file: the note of the last import plan for each tool this layer writes itself,
// kept in "~/.vantrel/tool-notes.json" as one object keyed by the tool's display name.
//
//   VZ_TRY_VOID(notes::set(Tool::VsCode, spec.note));   // none removes the tool's note
//   std::optional<std::string> n = notes::get(Tool::VsCode);   // damage reads as no note
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tool-config/error.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config::own::notes {

std::filesystem::path path();
// The tool's note; none when absent or when the file cannot be read (never fails, so a damaged
// file never blocks a status answer).
std::optional<std::string> get(Tool tool);
// Sets (a new key goes last, an existing one keeps its place) or removes the tool's note; a
// removed key's place is taken by the object's last key. Content that is not an object is
// replaced by an object. The file is written even when nothing changed; it is not written when
// it cannot be read.
[[nodiscard]] ToolResult<void> set(Tool tool, const std::optional<std::string>& note);

}  // namespace vevodaz::tool_config::own::notes
