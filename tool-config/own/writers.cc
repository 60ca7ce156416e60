/*
 * Routes each call to the writer of the named tool and pairs it with the notes file: the tool's
 * own change runs first, and the note follows only if that succeeded.
 */
#include "tool-config/own/writers.h"

#include "tool-config/own/notes.h"
#include "tool-config/own/vscode.h"

namespace vevodaz::tool_config::own {

Writers::Writers(CursorByok cursor) : cursor_(std::move(cursor)) {}

ToolResult<void> Writers::write(const ProviderSpec& spec) {
  switch (spec.tool) {
    case Tool::CursorByok: VZ_TRY_VOID(cursor_.write(spec)); break;
    case Tool::VsCode: VZ_TRY_VOID(vscode::write(spec)); break;
    default: return std::unexpected(ToolConfigError::unsupported(spec.tool));
  }
  // A plan without a note passes none here, which erases the note of an earlier plan. If storing
  // the note fails, the call reports an error although the tool's file or service has already been
  // changed.
  return notes::set(spec.tool, spec.note);
}

ToolResult<std::optional<Written>> Writers::written(Tool tool, std::string_view name) {
  switch (tool) {
    case Tool::CursorByok: return cursor_.written(tool, name);
    case Tool::VsCode: return vscode::written(name);
    default: return std::unexpected(ToolConfigError::unsupported(tool));
  }
}

// The tool's note goes with a successful removal, also when there was nothing to remove.
ToolResult<void> Writers::remove(Tool tool, std::string_view name) {
  switch (tool) {
    case Tool::CursorByok: VZ_TRY_VOID(cursor_.remove(tool, name)); break;
    case Tool::VsCode: VZ_TRY_VOID(vscode::remove(name)); break;
    // Returning here keeps the notes file untouched for a tool without a writer.
    default: return std::unexpected(ToolConfigError::unsupported(tool));
  }
  return notes::set(tool, std::nullopt);
}

std::unique_ptr<OwnWriter> writers() {
  return std::make_unique<Writers>(
      CursorByok(std::make_unique<SystemByok>(), std::chrono::seconds(2), std::chrono::seconds(5)));
}

}  // namespace vevodaz::tool_config::own
