// Namespace tools of a Codex request for Responses upstreams that accept none (xAI, Copilot's
// "grok-" models): each namespace becomes top-level function tools named by
// `flatten_namespace_tool_name`, calls in the request follow, and the answer's calls get their
// namespace and own name back.
//
//   auto changed = flatten_request_namespaces(body);      // before sending; a refusal sends nothing
//   if (!changed) return std::unexpected(changed.error());
//   NamespaceRestoreMap map = namespace_restore_map(original_body);
//   restore_value(answer, map);                            // whole answers and each streamed event
//
// Only function children with a non-blank name are flattened; other children go with their
// namespace. Two tools that would end up with one name refuse the request (TransformError) and
// leave the body as it was. Missing or mistyped members are never errors: what does not have the
// expected shape is passed over. Pure functions of their arguments.
#pragma once

#include <expected>

#include <boost/json/fwd.hpp>

#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_codex_responses_namespace {

using codex::NamespaceRestoreMap;

// True when the body changed; the collision refusal otherwise.
[[nodiscard]] std::expected<bool, ProxyError> flatten_request_namespaces(boost::json::value& body);

// Flattened name -> (trimmed namespace, trimmed child name) of every flattened child of the
// request's namespace tools; the first entry of a name wins.
NamespaceRestoreMap namespace_restore_map(const boost::json::value& body);

// Function calls named (exactly) by a key of `map`, at any depth, get the registered name and
// "namespace". True when anything changed.
bool restore_value(boost::json::value& value, const NamespaceRestoreMap& map);

// Function-call items at any depth that name a registered namespace child by "namespace" and
// "name" get the flattened name and lose "namespace".
void rewrite_namespace_qualified_calls(boost::json::value& value, const NamespaceRestoreMap& map);
// The same for one object (a call or a tool choice).
void rewrite_namespace_qualified_call(boost::json::value& value, const NamespaceRestoreMap& map);

}  // namespace vevodaz::proxy::providers::transform_codex_responses_namespace
