// Hermes' MCP entries: an engine server written into, or taken out of, the "mcp_servers" section
// of Hermes' "config.yaml", and how its entry lands on one the user may already have.
//
//   VZ_TRY_VOID(mcp::hermes::sync_single_server_to_hermes("files", spec));
//   VZ_TRY_VOID(mcp::hermes::remove_server_from_hermes("files"));
//   boost::json::value merged = mcp::hermes::merge_hermes_spec(existing_entry, engine_entry);
//
// The engine writes no transport type: a local server is an entry with "command" ("args" and
// "env" when not empty), a remote one an entry with "url" ("headers" when not empty); both end
// with "enabled": true. Nothing else of the server definition ("type", "cwd", other keys) reaches Hermes.
// Reading, locking and rewriting the section belong to hermes_config (sections.h); when Hermes'
// directory does not exist both writers succeed without touching anything.
//
// Seven keys of a Hermes entry are Hermes' own ("enabled", "timeout", "connect_timeout", "tools",
// "sampling", "roots", "auth"): the user's values of these survive every engine write, so a server
// the user turned off stays off. Everything else of the existing entry is the engine's to replace.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::mcp::hermes {

// True when anything exists at Hermes' directory. Never fails: a path that cannot be examined
// counts as absent, so nothing is written.
bool should_sync_hermes_mcp();

// The Hermes entry for `spec`. Errors (MCP validation): "MCP spec must be a JSON object";
// "Unknown MCP type: {}" for a transport other than stdio, http and sse. The spec is not checked
// further: a local spec without "command" gives an entry without "command".
[[nodiscard]] Result<boost::json::object> hermes_entry(const boost::json::value& spec);

// Writes server `id`: its entry merged over an existing one (see merge_hermes_spec). Errors: those
// of hermes_entry (nothing read or written) and of hermes_config::update_mcp_servers_yaml.
[[nodiscard]] Result<void> sync_single_server_to_hermes(std::string_view id, const boost::json::value& spec);

// Takes server `id` out of "mcp_servers"; nothing is written when it is not there.
[[nodiscard]] Result<void> remove_server_from_hermes(std::string_view id);

// A new object: first the Hermes-only keys `existing` has (in the order above), then every member
// of `spec` in its order, except a Hermes-only key the existing entry already supplied. Either
// argument that is not an object contributes nothing. Pure; never fails.
boost::json::object merge_hermes_spec(const boost::json::value& existing, const boost::json::value& spec);

}  // namespace vevodaz::mcp::hermes
