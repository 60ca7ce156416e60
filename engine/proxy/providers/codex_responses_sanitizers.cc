#include "engine/proxy/providers/codex_responses_sanitizers.h"

#include "engine/proxy/providers/transform_codex_responses_namespace.h"

namespace vevodaz::proxy::providers {

std::expected<bool, ProxyError> CodexNativeSanitizers::flatten_request_namespaces(boost::json::value& body) const {
  return transform_codex_responses_namespace::flatten_request_namespaces(body);
}

}  // namespace vevodaz::proxy::providers
