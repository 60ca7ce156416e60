// The thinking-signature repair: when an upstream refuses an Anthropic Messages request for the
// thinking history it carries (a signature it cannot verify, a history that must start with a
// thinking block, a block that "cannot be modified"), every thinking and redacted-thinking block
// and every "signature" field goes, and the forwarder sends the request once more.
//
//   if (should_rectify_thinking_signature(error_text, config)) {
//     SignatureRectifyResult r = rectify_anthropic_request(body);   // r.applied: body changed
//   }
//
// Pure functions over request-local values; values of unexpected shape are left as they are.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/database/dao/feature_configs.h"
#include "engine/proxy/forwarder/rectifier_hooks.h"

namespace vevodaz::proxy::thinking_rectifier {

// True when the error text (the upstream body as received) says the thinking history was refused
// and the rectifier switches allow the repair. None: false.
bool should_rectify_thinking_signature(std::optional<std::string_view> error_message,
                                       const database::RectifierConfig& config);

// Removes thinking and redacted-thinking blocks and "signature" fields from every message (whatever
// its role), and the top-level "thinking" when it is enabled and the last assistant turn calls a
// tool. Object members keep their order.
forwarder::SignatureRectifyResult rectify_anthropic_request(boost::json::value& body);

}  // namespace vevodaz::proxy::thinking_rectifier
