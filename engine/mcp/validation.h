// MCP server definitions (`McpServerSpec`): one tool-neutral JSON object per server that says
// how to start it (stdio: "command", "args", "env", "cwd") or reach it ("http"/"sse": "url",
// "headers"), with "type" naming the transport (absent means stdio). Other keys ride along.
//
//   VZ_TRY_VOID(mcp::validation::validate_server_spec(spec));        // before a writer writes
//   auto transport = mcp::validation::spec_transport_type(spec);     // "stdio", "http", "sse", ...
//
// Blank means empty after removing Unicode white space at both ends. Both functions are pure.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::mcp::validation {

// The spec's "type" text when it is a string other than "stdio" (any text, unchecked); else
// "stdio" when "command" is a non-blank string; else "http" when "url" is; else "stdio". Never fails.
std::string spec_transport_type(const boost::json::value& spec);

// Whether the server definition is complete, checked in this order (the first failure is returned as the
// McpValidation error, displayed "MCP 校验失败: {}"): an object; a string "type" is exactly
// "stdio", "http" or "sse" (a missing or non-string "type" counts as stdio); stdio has a
// non-blank "command"; http and sse have a non-blank "url". Nothing else is checked.
[[nodiscard]] Result<void> validate_server_spec(const boost::json::value& spec);

}  // namespace vevodaz::mcp::validation
