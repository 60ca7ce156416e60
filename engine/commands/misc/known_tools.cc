/*
 * Finds a row by linear scan; the pointer aims into the static table, so callers must not free it.
 */
#include "engine/commands/misc/known_tools.h"

namespace vevodaz::commands::misc {

const KnownTool* known_tool(std::string_view id) {
  for (const auto& tool : TOOLS) {
    if (tool.id == id) return &tool;
  }
  return nullptr;
}

}  // namespace vevodaz::commands::misc
