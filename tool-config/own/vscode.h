// VS Code's custom-endpoint model groups: this layer's provider becomes one group of vendor
// "customendpoint" in "chatLanguageModels.json" of VS Code's user directory. Groups written by
// others stay where they are, untouched.
//
//   VZ_TRY_VOID(vscode::write(spec));                 // replace our group in place, or append it
//   VZ_TRY(auto found, vscode::written("vantrel"));   // in use whenever the group exists
//   VZ_TRY_VOID(vscode::remove("vantrel"));           // drops every group of ours of that name
//
// The file holds the API key in a request header, so a new file is created 0600 and an existing
// one is tightened to 0600 on every write.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "tool-config/error.h"
#include "tool-config/own_writer.h"
#include "tool-config/plan.h"

namespace vevodaz::tool_config::own::vscode {

// The user directory under `home`: the application-support directory's "Code/User"; with the
// Windows layout "AppData/Roaming/Code/User".
std::filesystem::path user_dir_in(const std::filesystem::path& home, bool windows);
// "chatLanguageModels.json" in the user directory of this machine's layout.
std::filesystem::path path();
// The file's groups: none for a missing or blank file; `Failed` "{path} is not a list of groups"
// for content that is not an array.
[[nodiscard]] ToolResult<std::vector<boost::json::value>> groups();
// The group written for a plan.
boost::json::value group_for(const ProviderSpec& spec);

// Writes the plan's group. Fails before reading anything when the user directory is missing:
// "VS Code's user directory {dir} is missing; start VS Code once". Does not touch the notes.
[[nodiscard]] ToolResult<void> write(const ProviderSpec& spec);
[[nodiscard]] ToolResult<std::optional<Written>> written(std::string_view name);
// Writes the file only when a group was dropped.
[[nodiscard]] ToolResult<void> remove(std::string_view name);

}  // namespace vevodaz::tool_config::own::vscode
