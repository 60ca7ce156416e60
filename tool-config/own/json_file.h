// The own writers' JSON files: read whole, written pretty with two spaces and one final line
// feed through `files::atomic_write`.
//
//   VZ_TRY(auto value, own::read_json(path));             // none: missing or blank file
//   VZ_TRY_VOID(own::write_json(path, value, files::Permissions::PrivateWhenNew));
#pragma once

#include <filesystem>
#include <optional>

#include <boost/json/value.hpp>

#include "tool-config/error.h"
#include "tool-config/files.h"

namespace vevodaz::tool_config::own {

// None for a missing or blank file. Other read failures (invalid UTF-8 included) are `Library`
// with the I/O error naming the path; text that is not JSON is `Failed`:
// "{path} is not JSON: {parser message}".
[[nodiscard]] ToolResult<std::optional<boost::json::value>> read_json(const std::filesystem::path& path);

// The pretty text of `value` plus "\n", written with the permission choice given.
[[nodiscard]] ToolResult<void> write_json(const std::filesystem::path& path, const boost::json::value& value,
                                          files::Permissions choice);

}  // namespace vevodaz::tool_config::own
