#include "engine/tools/claude_desktop_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vevodaz::claude_desktop_config {
namespace {

TEST(ClaudeDesktopModelIdTest, SafeIdsKeywordsAndRanks) {
  struct Case {
    std::string id;
    bool safe;
    std::optional<std::string_view> keyword;
    int rank;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-5", true, "sonnet", 0},
      {" claude-fable-5 ", true, "fable", 2},
      {"CLAUDE-OPUS-4-8", true, "opus", 1},
      {"anthropic/claude-haiku-4-5", true, "haiku", 3},
      {"claude-sonnet-", false, "sonnet", 0},
      {"claude-3-5-haiku", false, "haiku", 3},
      {"claude-sonnet-5[1m]", false, "sonnet", 0},
      {"claude-sonnet-5[1M]", false, "sonnet", 0},
      {"sonnet-5", false, "sonnet", 0},
      {"openai/claude-sonnet-5", false, "sonnet", 0},
      {"glm-5", false, {}, 4},
      {"claude-haiku-opus-1", true, "opus", 1},  // opus is tested first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_claude_safe_model_id(c.id), c.safe) << c.id;
    EXPECT_EQ(claude_role_keyword(c.id), c.keyword) << c.id;
    EXPECT_EQ(claude_role_rank(c.id), c.rank) << c.id;
  }
  EXPECT_LT(claude_role_rank("claude-opus-4-8"), claude_role_rank("claude-fable-5"));
  EXPECT_GT(claude_role_rank("claude-opus-4-8"), claude_role_rank("claude-sonnet-5"));
  for (const auto& d : kRoleDefaultModels) EXPECT_TRUE(is_claude_safe_model_id(d.model_id)) << d.model_id;
}

TEST(ClaudeDesktopModelIdTest, MimoIdentifiers) {
  EXPECT_TRUE(is_mimo_identifier("MiMo-V2"));
  EXPECT_TRUE(is_mimo_identifier("https://api.xiaomimimo.com/v1"));
  EXPECT_FALSE(is_mimo_identifier("mi-mo"));
  EXPECT_FALSE(is_mimo_identifier("M\xC4\xB0MO"));  // only A to Z are folded: "İ" stays
}

}  // namespace
}  // namespace vevodaz::claude_desktop_config
