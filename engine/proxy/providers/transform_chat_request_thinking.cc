#include "engine/proxy/providers/transform_chat_request_thinking.h"

#include <string>

#include "engine/core/model_capabilities.h"

namespace vevodaz::proxy::thinking_optimizer {

bool adaptive_thinking_is_default(std::string_view model) {
  const std::string id = model_capabilities::normalize_model_id(model);
  for (std::string_view family : {"fable-5", "mythos-5", "mythos-preview", "opus-5", "sonnet-5"}) {
    if (id.find(family) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vevodaz::proxy::thinking_optimizer
