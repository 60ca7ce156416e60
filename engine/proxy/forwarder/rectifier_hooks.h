// RectifierHooks: what the send and the success checks ask of the request rectifiers while an
// answer arrives. Until those rectifiers are installed, the default recognises nothing.
//
//   const RectifierHooks& hooks = RectifierHooks::none();
//   if (auto rejection = hooks.in_stream_rejection(error_payload, &request_body)) fail(*rejection);
//   hooks.observe_response(quota_token, client_headers, answer.headers());
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::forwarder {

class RectifierHooks {
 public:
  virtual ~RectifierHooks() = default;

  // Whether an error payload met in a 2xx answer (a stream event's error or a whole body's
  // "error") says the upstream refused opaque state that the proxy carried through the client;
  // `request_body` is the outbound body when the caller has it. A rejection is UpstreamError 400
  // whose body is the compact JSON text of {"error": payload}, which the forwarding loop's
  // opaque-state repair handles like an upstream 400 answer. Default: none.
  virtual std::optional<ProxyError> in_stream_rejection(const boost::json::value& payload,
                                                        const boost::json::value* request_body) const {
    return std::nullopt;
  }

  // Hands an answer's headers (whatever its status) to Codex quota protection, for the account
  // behind `quota_token`. Default: nothing.
  virtual void observe_response(std::string_view quota_token, const HeaderMap& client_headers,
                                const HeaderMap& answer_headers) const {}

  // The hooks that recognise nothing. Lives for the whole process.
  static const RectifierHooks& none() {
    static const RectifierHooks instance;
    return instance;
  }
};

}  // namespace vevodaz::proxy::forwarder
