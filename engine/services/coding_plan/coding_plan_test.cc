#include "engine/services/coding_plan/coding_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vevodaz::services::coding_plan {
namespace {

TEST(CodingPlanTest, DetectsTheVendorFromHostAndPath) {
  struct Case {
    std::string url;
    std::optional<CodingPlan> plan;
  };
  const std::vector<Case> cases = {
      {"https://api.kimi.com/coding/v1", CodingPlan::kKimi},
      {"https://api.kimi.com/v1", {}},
      {"  HTTPS://API.KIMI.COM/CODING  ", CodingPlan::kKimi},  // case and spaces do not matter
      {"https://api.kimi.com?/coding", {}},                     // a query right after the host: no path
      {"https://api.kimi.com#/coding", {}},
      {"https://open.bigmodel.cn/api/anthropic", CodingPlan::kZhipu},
      {"https://cn.open.bigmodel.cn", CodingPlan::kZhipu},      // a sub-host matches
      {"https://notopen.bigmodel.cn", {}},                      // a mere suffix does not
      {"https://api.z.ai/api/anthropic", CodingPlan::kZhipuIntl},
      {"https://api.minimaxi.com/anthropic", CodingPlan::kMiniMax},
      {"https://api.minimax.io/v1", CodingPlan::kMiniMax},
      {"https://api.minimaxi.chat/v1", CodingPlan::kMiniMaxAlt},
      {"https://zenmux.ai/api/anthropic", CodingPlan::kZenMux},
      {"https://ark.cn-beijing.volces.com/api/coding/v3", CodingPlan::kVolcengine},
      {"https://ark.cn-beijing.volces.com/api/planning", CodingPlan::kVolcengine},  // a prefix test
      {"https://ark.cn-beijing.volces.com/api/v3", {}},
      {"https://opencode.ai/zen/go/v1", CodingPlan::kOpenCodeGo},
      {"https://opencode.ai/inference/go", CodingPlan::kOpenCodeGo},
      {"https://opencode.ai/zen/v1", {}},
      {"https://api.commandcode.ai/provider", CodingPlan::kCommandCode},
      {"https://api.commandcode.ai/provider/openai", CodingPlan::kCommandCode},
      {"https://api.commandcode.ai/providers", {}},
      {"https://ollama.com/api", CodingPlan::kOllamaCloud},
      {"https://user@ollama.com.:443", CodingPlan::kOllamaCloud},
      {"https://relay.example/v1", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_provider(c.url), c.plan) << c.url;
}

TEST(CodingPlanTest, IdentifiersAndDigest) {
  EXPECT_EQ(identifier(CodingPlan::kZhipuIntl), "zhipu");
  EXPECT_EQ(identifier(CodingPlan::kMiniMaxAlt), "minimax");
  EXPECT_EQ(identifier(CodingPlan::kOpenCodeGo), "opencode_go");
  EXPECT_EQ(identifier(CodingPlan::kCommandCode), "command_code");
  EXPECT_EQ(identifier(CodingPlan::kOllamaCloud), "ollama_cloud");
  EXPECT_EQ(volc_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(volc_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vevodaz::services::coding_plan
