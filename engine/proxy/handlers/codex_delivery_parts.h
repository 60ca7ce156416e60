// The pieces that the native Codex delivery (codex_delivery.cc) and the Chat and Anthropic
// conversions (codex_transform.cc) share: the streamed body, the rebuilt JSON answer and the usage
// row of a whole Responses answer. Only those two files include this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "engine/proxy/handler_context.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"
#include "engine/proxy/usage/logged_stream.h"

namespace vevodaz::proxy::handlers {

// A stream of Responses event bytes as the client's body: relayed chunk by chunk under the
// context's streaming first-byte and idle timeouts, the usage collected by `collector` (none:
// not collected), `guard` released when the body ends or is dropped.
std::shared_ptr<BodyStream> codex_streamed_body(std::shared_ptr<BodyStream> stream, const RequestContext& context,
                                                std::optional<ActiveConnectionGuard> guard,
                                                std::optional<logged_stream::SseUsageCollector> collector);

// `status` with the upstream's headers as rebuilt_json_headers leaves them and `body`.
HttpResponse codex_rebuilt_json_answer(std::uint16_t status, HeaderMap upstream_headers, std::string body);

// Starts the usage row of a whole Responses answer about to be sent and returns at once. Nothing
// when logging is off, the answer carries no usage, or its input, output, cache-read and
// cache-creation counts are all zero. The row's model: the answer's non-empty "model", else the
// context's upstream model, else its request model.
void record_codex_whole_usage(const ProxyState& state, const RequestContext& context,
                              const boost::json::value& response, std::uint16_t status);

// The context's timeout for reading a whole body: the non-streaming timeout while automatic
// failover is on, else 0 (none).
std::uint32_t codex_whole_body_timeout(const RequestContext& context);

}  // namespace vevodaz::proxy::handlers
