// Plugs the provider modules into the forwarder: the Claude, Codex and Gemini adapters and the
// real Claude-side and Codex-side translations replace the interim seams of every forwarder built
// afterwards.
//
//   providers::install_forwarder_seams();      // once at start-up, before the proxy serves requests
//   RequestForwarder forwarder(settings);      // ForwarderSeams::installed() now carries them
//
// The forwarder library cannot name these modules (they sit beside it and build on it), so start-up
// calls this once, where the other process-wide modules are installed (tool-config's
// `ToolConfig::open_with`). Every other seam (rectifiers, sign-in managers, usage query, test
// hooks) stays as it was installed, so the order of start-up installs does not matter.
#pragma once

namespace vevodaz::proxy::providers {

// Installs the three adapters (claude, claude-desktop -> Claude; codex, grokbuild, opencode,
// openclaw, hermes -> Codex; gemini -> Gemini) and the Claude-side and Codex-side translations
// into `ForwarderSeams`, keeping every other installed seam, then the services with which the
// Responses handler converts and rewrites Codex answers (handlers/codex_response_services.h).
// Idempotent. Meant for start-up: the read and the install each take the seams' lock, but a
// module installing between the two would be overwritten. Forwarders already built keep the
// seams they copied.
void install_forwarder_seams();

}  // namespace vevodaz::proxy::providers
