// Which Claude models think adaptively unless a request says otherwise. The thinking optimiser
// owns this question; this is the plain form the request translations use until it is built.
//
//   adaptive_thinking_is_default("claude-opus-5[1m]");   // true
#pragma once

#include <string_view>

namespace vevodaz::proxy::thinking_optimizer {

// True when the normalised model id (model_capabilities::normalize_model_id) contains
// "fable-5", "mythos-5", "mythos-preview", "opus-5" or "sonnet-5".
bool adaptive_thinking_is_default(std::string_view model);

}  // namespace vevodaz::proxy::thinking_optimizer
