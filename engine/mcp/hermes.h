// Hermes' MCP entries: how an engine server spec lands in an entry the user may already have.
//
//   boost::json::value merged = mcp::hermes::merge_hermes_spec(existing_entry, engine_entry);
//
// Seven keys of a Hermes entry are Hermes' own ("enabled", "timeout", "connect_timeout", "tools",
// "sampling", "roots", "auth"): the user's values of these survive every engine write, so a server
// the user turned off stays off. Everything else of the existing entry is the engine's to replace.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::mcp::hermes {

// A new object: first the Hermes-only keys `existing` has (in the order above), then every member
// of `spec` in its order, except a Hermes-only key the existing entry already supplied. Either
// argument that is not an object contributes nothing. Pure; never fails.
boost::json::object merge_hermes_spec(const boost::json::value& existing, const boost::json::value& spec);

}  // namespace vevodaz::mcp::hermes
