// Entries that earlier versions of this layer wrote into WorkBuddy's "models.json" before the
// engine managed WorkBuddy: model entries whose "vendor" is the provider name and that carry no
// "vantrelProviderId" owner tag. They are reported as written and cleared before the layer writes
// or removes WorkBuddy's provider.
//
//   VZ_TRY_VOID(before_vevodaz::clear(Tool::WorkBuddy, "vantrel"));
//   VZ_TRY(auto found, before_vevodaz::written(Tool::WorkBuddy, "vantrel"));
//
// Every other tool: `clear` succeeds and `written` answers none without reading anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "tool-config/error.h"
#include "tool-config/own_writer.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config::own::before_vevodaz {

// home/.workbuddy/models.json
std::filesystem::path workbuddy_models();

// Removes the earlier entries (and their ids from "availableModels" unless a remaining entry
// still uses them), then WorkBuddy's note. A file without earlier entries is not rewritten.
[[nodiscard]] ToolResult<void> clear(Tool tool, std::string_view name);
[[nodiscard]] ToolResult<std::optional<Written>> written(Tool tool, std::string_view name);

}  // namespace vevodaz::tool_config::own::before_vevodaz
