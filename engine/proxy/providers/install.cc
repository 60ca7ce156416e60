#include "engine/proxy/providers/install.h"

#include <memory>
#include <utility>

#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/handlers/codex_response_services.h"
#include "engine/proxy/providers/claude_adapter.h"
#include "engine/proxy/providers/claude_translation.h"
#include "engine/proxy/providers/codex_answer_services.h"
#include "engine/proxy/providers/codex_adapter.h"
#include "engine/proxy/codex_native/sanitizers.h"
#include "engine/proxy/providers/codex_translation.h"
#include "engine/proxy/providers/gemini.h"

namespace vevodaz::proxy::providers {

void install_forwarder_seams() {
  forwarder::ForwarderSeams seams = forwarder::ForwarderSeams::installed();
  seams.claude_adapter = std::make_shared<const ClaudeAdapter>();
  seams.codex_adapter = std::make_shared<const CodexAdapter>();
  seams.gemini_adapter = std::make_shared<const GeminiAdapter>();
  seams.claude = std::make_shared<const claude::ClaudeRequestTranslation>();
  seams.codex = std::make_shared<const codex::CodexRequestTranslation>();
  seams.sanitizers = std::make_shared<const CodexNativeSanitizers>();
  forwarder::ForwarderSeams::install(std::move(seams));
  // The answer side of the Codex routes: the tool context and Chat history recording, the
  // conversions of Chat Completions and Anthropic answers (whole and streamed), and the rewrites of
  // native Responses answers (late arguments, xAI names and integers, compaction, Copilot item ids).
  handlers::CodexResponseServices::install(std::make_shared<const CodexAnswerServices>());
}

}  // namespace vevodaz::proxy::providers
