// OpenCode's default model (the root "model", "<provider>/<model>") and its MCP server entries (the
// root "mcp" object, keyed by server name), each changed through the edit cycle of document.h so
// the rest of the user's file, comments and layout included, stays as it was.
//
//   VZ_TRY_VOID(opencode_config::set_default_model(" vantrel/gpt-5\n"));   // stored trimmed
//   VZ_TRY(auto model, opencode_config::get_default_model());              // "vantrel/gpt-5"
//   VZ_TRY_VOID(opencode_config::set_mcp_server("fs", entry));              // entry stored unchanged
//   VZ_TRY_VOID(opencode_config::remove_mcp_server("fs"));                  // an emptied "mcp" stays
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::opencode_config {

// The root "model" when it is a text; none otherwise. No lock.
[[nodiscard]] Result<std::optional<std::string>> get_default_model();

// Stores the trimmed text as "model". A text without a character on each side of its first "/"
// is refused (InvalidInput "OpenCode model must be \"<provider>/<model>\": {text}") before any
// file is read.
[[nodiscard]] Result<void> set_default_model(std::string_view text);

// Sets "mcp.<name>" to the entry; an "mcp" that is not an object is replaced (with a warning).
[[nodiscard]] Result<void> set_mcp_server(std::string_view name, const boost::json::value& entry);

// Removes "mcp.<name>"; an absent name or "mcp" writes nothing.
[[nodiscard]] Result<void> remove_mcp_server(std::string_view name);

}  // namespace vevodaz::opencode_config
