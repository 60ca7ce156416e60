// The request rewrites of native Responses upstreams that start-up installs in the forwarder
// (forwarder/request_body.h): namespace flattening (codex_native/namespace_tools.h) and the
// xAI rewrites (codex_native/xai_sanitize.h).
//
//   seams.sanitizers = std::make_shared<const providers::CodexNativeSanitizers>();
//
// Stateless: one instance serves every request at once.
#pragma once

#include "engine/proxy/forwarder/request_body.h"

namespace vevodaz::proxy::providers {

class CodexNativeSanitizers : public forwarder::CodexResponsesSanitizers {
 public:
  [[nodiscard]] std::expected<bool, ProxyError> flatten_request_namespaces(boost::json::value& body) const override;

  // --- xAI request rewrites (codex_native/xai_sanitize.h) ---
  std::size_t rewrite_xai_call_id_less_tool_outputs(boost::json::value& body) const override;
  bool remove_field_recursive(boost::json::value& body) const override;
  bool rewrite_agent_message_value(boost::json::value& body) const override;
  std::size_t normalize_xai_function_tool_parameter_schemas(boost::json::value& body) const override;
  std::string tool_dedup_key(const boost::json::value& tool) const override;
};

}  // namespace vevodaz::proxy::providers
