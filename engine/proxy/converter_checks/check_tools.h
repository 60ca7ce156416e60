// The tool list the checks give the Codex-side converters: a function tool ("shell"), a custom tool
// ("apply_patch") and a second function ("Read"), as a Codex request declares them.
#pragma once

#include "engine/proxy/codex_chat/tool_context.h"

namespace vevodaz::proxy::converter_checks {

providers::codex::CodexToolContext codex_tools();

}  // namespace vevodaz::proxy::converter_checks
