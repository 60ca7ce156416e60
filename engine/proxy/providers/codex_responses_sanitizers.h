// The request rewrites of native Responses upstreams that start-up installs in the forwarder
// (forwarder/request_body.h): namespace flattening is the built one
// (transform_codex_responses_namespace.h); the other rules keep their interim form.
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
};

}  // namespace vevodaz::proxy::providers
