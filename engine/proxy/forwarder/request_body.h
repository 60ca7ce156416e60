// The last changes to an upstream request body before it is serialised: the Claude Code system
// prompt, the compatibility rewrites for native Responses upstreams that accept less than OpenAI,
// the provider's local body overrides and the final normalisation ("_" members removed, every
// object's keys in byte order).
//
//   if (impersonate) prepend_claude_code_system_prompt(body);
//   VZ_TRY_VOID(apply_native_responses_request_compat(provider, body, stacked, sanitizers));
//   body = prepare_upstream_request_body(std::move(body));
//   if (apply_local_proxy_body_overrides(body, override)) body = prepare_upstream_request_body(std::move(body));
//
// Everything works in place on the parsed body and is synchronous. A body a rule cannot apply to
// (not an object, a "tools" that is not an array, ...) is left as it is; only the namespace
// flattening can fail.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/proxy/error.h"

namespace vevodaz {
struct Provider;
}  // namespace vevodaz

namespace vevodaz::proxy::forwarder {

inline constexpr std::string_view kClaudeCodeSystemPrompt =
    "You are Claude Code, Anthropic's official CLI for Claude.";

// Merges the provider's body override (`localProxyRequestOverrides.body`) into the body; true when
// it changed something. Absent: nothing. Not an object: ignored with a warning.
bool apply_local_proxy_body_overrides(boost::json::value& body, const boost::json::value* override_value);

// The merge: two objects merge member by member (new members appended, existing ones merged
// recursively, none removed; a top-level "stream" is never overridden); any other pair is
// replaced by the override when they differ. True when `target` changed.
bool merge_json_override_inner(boost::json::value& target, const boost::json::value& override_value, bool top_level);

// Removes "_" members at every depth (the body filter, empty whitelist) and sorts every object's
// members by the byte order of their keys.
boost::json::value prepare_upstream_request_body(boost::json::value body);

// Sorts the members of every object at every depth by key bytes; objects already in order are
// left untouched.
void sort_object_keys(boost::json::value& value);

// Puts the Claude Code prompt block in front of the body's "system" (once: a "system" array that
// already begins with it is left alone).
void prepend_claude_code_system_prompt(boost::json::value& body);

// The Codex-side body rewrites the compatibility rules call on (owned by the Codex-side request
// translation; codex_native/sanitizers.h installs them). The interim defaults change
// nothing, flatten nothing, and key a tool by its whole compact JSON.
class CodexResponsesSanitizers {
 public:
  virtual ~CodexResponsesSanitizers() = default;
  // "function_call_output" items without "call_id" become user text; gives the count.
  virtual std::size_t rewrite_xai_call_id_less_tool_outputs(boost::json::value& body) const { return 0; }
  // Namespace tools become top-level function tools; whether it changed the body, or TransformError.
  virtual std::expected<bool, ProxyError> flatten_request_namespaces(boost::json::value& body) const { return false; }
  // Removes every "external_web_access" member; whether it removed any.
  virtual bool remove_field_recursive(boost::json::value& body) const { return false; }
  // Rewrites "agent_message" items into plain messages; whether it changed something.
  virtual bool rewrite_agent_message_value(boost::json::value& body) const { return false; }
  // Function tools' parameter schemas reduced to what xAI accepts; gives the count.
  virtual std::size_t normalize_xai_function_tool_parameter_schemas(boost::json::value& body) const { return 0; }
  // The key under which two tool definitions are the same tool ("additional_tools" merge).
  virtual std::string tool_dedup_key(const boost::json::value& tool) const;

  // The interim set: the defaults above. Lives for the whole process.
  static const CodexResponsesSanitizers& interim();
};

// The compatibility rules for a Codex or Grok Build request to a native Responses upstream:
// tool outputs without call ids repaired (not for the official provider), and for upstreams
// that need namespace flattening (xAI style) the flattening, the unknown-model rewrite (not when
// `stacked` or for Copilot), the removal of unsupported fields, tools and tool choices, and the
// agent-message and schema rewrites. The flattening's error is returned.
std::expected<void, ProxyError> apply_native_responses_request_compat(const Provider& provider, boost::json::value& body,
                                                                      bool stacked,
                                                                      const CodexResponsesSanitizers& sanitizers);

// OpenAI-only request fields are stripped: the tool is Codex, the request is converted neither to
// Chat Completions nor to Anthropic Messages, and the provider is neither the official one nor
// typed "codex_oauth".
bool should_strip_codex_openai_only_fields(AppType tool, const Provider& provider, bool to_chat, bool to_anthropic);

}  // namespace vevodaz::proxy::forwarder
