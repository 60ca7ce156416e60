// mode::contract: the fingerprint of a proxy-form write of a tool's files. Its key names exactly
// what the write put there, so an unchanged proxy form is not written again, and for Claude Code
// its `exclusive` map says which env entries the proxy form owns alone (leaving proxy mode clears
// them).
//
//   ClaudeProjection form = ...;                          // the finished Claude proxy form
//   Contract c = mode::contract::claude(form);            // { version 1, key, exclusive }
//   if (recorded && recorded->key == c.key) { /* files already hold this form */ }
//
// The key is the SHA-256 (64 lower-case hex digits) of the compact JSON text of a small document:
// {"app": tool name, "version": 1, ...the form}. The Claude form goes in as pair lists sorted by
// name, so neither the order of a provider's env entries nor any hashing seed changes its key;
// the Claude Desktop profile and the Gemini and Grok Build projections go in as given, member order
// included (the same content in another order is another form on disk, so another key).
//
// Everything here is pure: no file, no lock, no failure.
#pragma once

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/live/project/claude.h"
#include "engine/mode/live_state.h"

namespace vevodaz::mode::contract {

// The key of a document: SHA-256 of its compact JSON text (members in stored order, strings as
// UTF-8 with only quote, backslash and control characters escaped), as 64 lower-case hex digits.
std::string key_of(const boost::json::value& document);

// The pair list of a map: [[name, value], ...] sorted by name in ascending byte order ("A" < "B" <
// "a"); values copied unchanged.
boost::json::array sorted(const boost::json::object& map);

// Claude Code: "env", "exclusive" and (only when not empty) "top" as pair lists. `exclusive` of the
// result is a copy of the form's exclusive map, in its order.
Contract claude(const live::project::ClaudeProjection& form);
// Claude Desktop: the proxy form's profile document, as given.
Contract claude_desktop(const boost::json::value& profile);
// Gemini CLI: the proxy-form projection as `GeminiProjection::to_value` renders it.
Contract gemini(const boost::json::value& projection);
// Grok Build: the proxy-form projection as `GrokProjection::to_value` renders it.
Contract grok(const boost::json::value& projection);

}  // namespace vevodaz::mode::contract
