#include "engine/proxy/sign_in/copilot_auth.h"

#include <gtest/gtest.h>

#include <regex>

namespace vevodaz::proxy::providers::copilot_auth {
namespace {

using forwarder::HeaderPairs;

TEST(BuildCopilotRequestHeaders, TwelveHeadersInOrder) {
  auto headers = build_copilot_request_headers("tid=abc;exp=1");
  ASSERT_TRUE(headers.has_value());
  ASSERT_EQ(headers->size(), 12u);
  const HeaderPairs fixed(headers->begin(), headers->begin() + 10);
  const HeaderPairs expected = {
      {"authorization", "Bearer tid=abc;exp=1"},
      {"editor-version", "vscode/1.110.1"},
      {"editor-plugin-version", "copilot-chat/0.38.2"},
      {"copilot-integration-id", "vscode-chat"},
      {"user-agent", "GitHubCopilotChat/0.38.2"},
      {"x-github-api-version", "2025-10-01"},
      {"openai-intent", "conversation-agent"},
      {"x-initiator", "user"},
      {"x-interaction-type", "conversation-agent"},
      {"x-vscode-user-agent-library-version", "electron-fetch"},
  };
  EXPECT_EQ(fixed, expected);
  EXPECT_EQ((*headers)[10].first, "x-request-id");
  EXPECT_EQ((*headers)[11].first, "x-agent-task-id");
  EXPECT_EQ((*headers)[10].second, (*headers)[11].second);
  EXPECT_TRUE(std::regex_match((*headers)[10].second,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << (*headers)[10].second;
}

TEST(BuildCopilotRequestHeaders, EachCallDrawsItsOwnRequestId) {
  auto first = build_copilot_request_headers("t");
  auto second = build_copilot_request_headers("t");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE((*first)[10].second, (*second)[10].second);
}

TEST(BuildCopilotRequestHeaders, TokenValidity) {
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {"", true},                        // "Bearer " with its trailing blank
      {"tok\twith tab", true},
      {"t\xC3\xA9k\xE2\x82\xAC", true},  // non-ASCII UTF-8 passes as it is
      {"tok\n", false},
      {"to\rk", false},
      {std::string("t\0k", 3), false},
      {"tok\x7F", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto headers = build_copilot_request_headers(c.token);
    ASSERT_EQ(headers.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(headers->front().second, "Bearer " + c.token);
      EXPECT_EQ(headers->size(), 12u);
    } else {
      EXPECT_EQ(headers.error().kind(), ProxyError::Kind::AuthError);
      EXPECT_EQ(headers.error().text(), "invalid auth header value: failed to parse header value");
      EXPECT_EQ(headers.error().to_string(), "认证失败: invalid auth header value: failed to parse header value");
    }
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::copilot_auth
