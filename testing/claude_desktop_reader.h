// ClaudeDesktopReader: stands in for Claude Desktop in tests. It reads the files the way the
// application does on start-up and sends one Messages request the way its gateway client does, so a
// test can show that what we wrote actually reaches the provider.
//
//   auto gateway = vevodaz::testing::read_claude_desktop_gateway(support_dir);   // or an error text
//   ASSERT_TRUE(gateway.has_value()) << gateway.error();
//   auto reply = vevodaz::testing::send_messages_request(*gateway, "hello");
//   EXPECT_EQ(reply.status, 200);
//
// What it reads: "deploymentMode" of Claude/claude_desktop_config.json (the gateway deployment is
// "3p"), Claude-3p/configLibrary/_meta.json's "appliedId", the profile file of that id, and the
// profile's "inferenceProvider", "inferenceGatewayBaseUrl", "inferenceGatewayApiKey",
// "inferenceGatewayAuthScheme" and "inferenceModels". It parses with Boost.JSON's own parser, not
// the engine's, so it does not share our reader's assumptions. Only plain-http loopback base URLs
// can be sent to (tests never leave 127.0.0.1).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vevodaz::testing {

struct ClaudeDesktopGateway {
  std::string deployment_mode;  // from Claude/claude_desktop_config.json
  std::string applied_id;
  std::string base_url;
  std::string api_key;
  std::string auth_scheme;
  std::vector<std::string> models;  // the profile's model names in order (empty: none listed)
};

// The applied gateway profile under `support_dir`, or why Claude Desktop would not use one.
std::expected<ClaudeDesktopGateway, std::string> read_claude_desktop_gateway(const std::filesystem::path& support_dir);

struct MessagesReply {
  int status = 0;
  std::string body;
};

// POST {base_url}/v1/messages with "Authorization: Bearer {api_key}" and a one-turn body naming the
// first listed model (or `fallback_model` when the profile lists none). Throws when the base URL
// is not http://127.0.0.1:<port>[/path] or the connection fails (the test fails).
MessagesReply send_messages_request(const ClaudeDesktopGateway& gateway, const std::string& text,
                                    const std::string& fallback_model = "claude-sonnet-5");

}  // namespace vevodaz::testing
