#include "engine/proxy/codex_native/sanitizers.h"

#include "engine/proxy/codex_native/namespace_tools.h"
#include "engine/proxy/codex_native/xai_sanitize.h"

namespace vevodaz::proxy::providers {

std::expected<bool, ProxyError> CodexNativeSanitizers::flatten_request_namespaces(boost::json::value& body) const {
  return transform_codex_responses_namespace::flatten_request_namespaces(body);
}

// xAI request rewrites.

std::size_t CodexNativeSanitizers::rewrite_xai_call_id_less_tool_outputs(boost::json::value& body) const {
  return transform_codex_responses_xai_sanitize::rewrite_xai_call_id_less_tool_outputs(body);
}

bool CodexNativeSanitizers::remove_field_recursive(boost::json::value& body) const {
  return transform_codex_responses_xai_sanitize::remove_field_recursive(body);
}

bool CodexNativeSanitizers::rewrite_agent_message_value(boost::json::value& body) const {
  return transform_codex_responses_xai_sanitize::rewrite_agent_message_value(body);
}

std::size_t CodexNativeSanitizers::normalize_xai_function_tool_parameter_schemas(boost::json::value& body) const {
  return transform_codex_responses_xai_sanitize::normalize_xai_function_tool_parameter_schemas(body);
}

std::string CodexNativeSanitizers::tool_dedup_key(const boost::json::value& tool) const {
  return transform_codex_responses_xai_sanitize::tool_dedup_key(tool);
}

}  // namespace vevodaz::proxy::providers
