// The Gemini native route: Gemini CLI's requests, any method, under "/v1beta/", "/gemini/v1beta/"
// and "/gemini/v1/", forwarded unchanged in format under the Gemini tool's provider chain, the
// upstream answer relayed as it came.
//
//   co_return co_await handle_gemini(state, std::move(request), seams);
//
// The endpoint is the request target as received: path and query, the route prefix and a method
// suffix such as ":streamGenerateContent" included. The request model is the path segment after
// "models" ("unknown" without one). The stream flag is the body's "stream": true only; a Gemini
// stream asked for by method or "alt=sse" is relayed as a stream by the response relay whatever
// the flag says. There is no aggregation lookup, and failures are the plain ProxyError answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy::handlers {

// One Gemini request (see the top of this file). `seams`: the forwarder's services for this
// request; null takes what start-up installed. An empty body is the JSON null (a GET has none); a
// body that is not JSON fails with InternalError "Failed to parse request body: {}"; over 200 MiB
// with RequestBodyTooLarge. A failed forward is recorded as one failed-request row before its
// error is returned; every other failure is the ProxyError of the step that failed.
boost::asio::awaitable<HandlerResult> handle_gemini(const ProxyState& state, HttpRequest request,
                                                    const forwarder::ForwarderSeams* seams = nullptr);

}  // namespace vevodaz::proxy::handlers
