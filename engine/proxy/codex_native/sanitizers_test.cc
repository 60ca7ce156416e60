#include "engine/proxy/codex_native/sanitizers.h"

#include <gtest/gtest.h>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers {
namespace {

// The compatibility rules with the installed sanitizers flatten an xAI sign-in provider's
// namespace tools and pass a collision on as the request's failure.
TEST(CodexNativeSanitizers, TheCompatibilityRulesFlattenOrRefuseForAnXaiProvider) {
  Provider xai;
  xai.id = "x";
  xai.meta.emplace();
  xai.meta->provider_type = "xai_oauth";
  const CodexNativeSanitizers sanitizers;

  auto body = formats::json::parse(
                  R"({"model":"grok-4","tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}]})")
                  .value();
  ASSERT_TRUE(forwarder::apply_native_responses_request_compat(xai, body, false, sanitizers).has_value());
  EXPECT_EQ(body.at("tools").at(0).at("name"), "mcp__search");
  EXPECT_FALSE(body.at("tools").at(0).as_object().contains("namespace"));

  auto colliding = formats::json::parse(
                       R"({"model":"grok-4","tools":[{"type":"function","name":"mcp__search"},{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}]})")
                       .value();
  auto refused = forwarder::apply_native_responses_request_compat(xai, colliding, false, sanitizers);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProxyError::Kind::TransformError);
}

}  // namespace
}  // namespace vevodaz::proxy::providers
