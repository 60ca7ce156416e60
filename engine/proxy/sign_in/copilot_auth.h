// The headers every request to the GitHub Copilot API carries: the Copilot API token as a bearer
// and the client identity of the Copilot Chat extension of VS Code, with a fresh request id.
//
//   VZ_TRY(auto headers, copilot_auth::build_copilot_request_headers(token));
//   // [("authorization", "Bearer <token>"), ("editor-version", "vscode/1.110.1"), ...]
//
// The Claude and Codex adapters return this set unchanged (errors included) for Copilot
// credentials; the forwarder applies the per-request Copilot context to it afterwards. GitHub
// sign-in requests use their own smaller set. Synchronous; touches no shared state.
#pragma once

#include <expected>
#include <string_view>

#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/headers.h"

namespace vevodaz::proxy::providers::copilot_auth {

inline constexpr std::string_view kEditorVersion = "vscode/1.110.1";
inline constexpr std::string_view kEditorPluginVersion = "copilot-chat/0.38.2";
inline constexpr std::string_view kIntegrationId = "vscode-chat";
inline constexpr std::string_view kUserAgent = "GitHubCopilotChat/0.38.2";
inline constexpr std::string_view kApiVersion = "2025-10-01";
inline constexpr std::string_view kIntent = "conversation-agent";
inline constexpr std::string_view kInitiator = "user";
inline constexpr std::string_view kInteractionType = "conversation-agent";
inline constexpr std::string_view kUserAgentLibraryVersion = "electron-fetch";

// The twelve headers, names in lower case, in this order: "authorization" ("Bearer " + token),
// "editor-version", "editor-plugin-version", "copilot-integration-id", "user-agent",
// "x-github-api-version", "openai-intent", "x-initiator", "x-interaction-type",
// "x-vscode-user-agent-library-version", "x-request-id" and "x-agent-task-id" (one new
// version-4 UUID for both). A token that makes the authorization value invalid (a control byte
// other than tab, or 0x7F) gives the authentication error "invalid auth header value: failed to
// parse header value" and no headers. An empty token is allowed ("Bearer ").
std::expected<forwarder::HeaderPairs, ProxyError> build_copilot_request_headers(std::string_view token);

}  // namespace vevodaz::proxy::providers::copilot_auth
