// The status object of one tool, as the front end's status list carries it.
//
//   auto obj = host::status_of(Tool::Codex, config.written(Tool::Codex, "vantrel"), true);
//   // {"tool":"codex","installed":true,"state":"connected","inUse":true,"note":null,"error":null}
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "tool-config/error.h"
#include "tool-config/own_writer.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config::host {

// Keys in this order: "tool", "installed", "state" ("connected", "not_connected" or
// "unavailable"), "inUse", "note", "error" (the wire form of the error that made the tool
// unavailable, else null).
boost::json::value status_of(Tool tool, const ToolResult<std::optional<Written>>& written, bool installed);

}  // namespace vevodaz::tool_config::host
