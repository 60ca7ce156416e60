#include "engine/proxy/sign_in/copilot_auth.h"

#include <string>

#include <fmt/format.h>

#include "engine/core/uuid.h"

namespace vevodaz::proxy::providers::copilot_auth {
namespace {

ProxyError invalid_auth_value() {
  return ProxyError::auth(fmt::format("invalid auth header value: {}", forwarder::kInvalidHeaderValueText));
}

}  // namespace

std::expected<forwarder::HeaderPairs, ProxyError> build_copilot_request_headers(std::string_view token) {
  std::string authorization = fmt::format("Bearer {}", token);
  if (!forwarder::is_valid_header_value(authorization)) return std::unexpected(invalid_auth_value());
  std::string request_id = new_uuid_v4();
  if (!forwarder::is_valid_header_value(request_id)) return std::unexpected(invalid_auth_value());

  forwarder::HeaderPairs headers;
  headers.reserve(12);
  headers.emplace_back("authorization", std::move(authorization));
  headers.emplace_back("editor-version", kEditorVersion);
  headers.emplace_back("editor-plugin-version", kEditorPluginVersion);
  headers.emplace_back("copilot-integration-id", kIntegrationId);
  headers.emplace_back("user-agent", kUserAgent);
  headers.emplace_back("x-github-api-version", kApiVersion);
  headers.emplace_back("openai-intent", kIntent);
  headers.emplace_back("x-initiator", kInitiator);
  headers.emplace_back("x-interaction-type", kInteractionType);
  headers.emplace_back("x-vscode-user-agent-library-version", kUserAgentLibraryVersion);
  headers.emplace_back("x-request-id", request_id);
  headers.emplace_back("x-agent-task-id", std::move(request_id));
  return headers;
}

}  // namespace vevodaz::proxy::providers::copilot_auth
