/*
 * Runs the three thinking predicates and the name normalisation beneath them over many spellings
 * of model names.
 */
#include "engine/proxy/providers/transform_chat_request_thinking.h"

#include <gtest/gtest.h>

namespace vevodaz::proxy::thinking_optimizer {
namespace {

// The flags are nested: each mandatory row is also adaptive by default, and each default row is
// adaptive.
TEST(ThinkingModelFamilies, EachPredicateOverTheNormalisedName) {
  struct Case {
    const char* model;
    bool adaptive;
    bool adaptive_by_default;
    bool mandatory;
  };
  // "claude-sonnet-4-5" belongs to no family although "sonnet-5" is one, because the "4-" in
  // between breaks the substring. Blank names normalise to the empty name and are in no family
  // either.
  const Case cases[] = {
      {"claude-opus-4-6", true, false, false},
      {"Claude-Opus-4.6", true, false, false},
      {"us.anthropic.claude-opus-4.7-v1", true, false, false},
      {"claude_sonnet_4_6", true, false, false},
      {"claude-opus-4-8", true, false, false},
      {"claude-opus-5[1m]", true, true, false},
      {"claude_opus_5", true, true, false},
      {" CLAUDE-SONNET-5 ", true, true, false},
      {"claude-mythos-preview", true, true, false},
      {"claude-mythos-5", true, true, true},
      {"claude_fable_5", true, true, true},
      {"claude.fable.5-20260101", true, true, true},
      {"claude-sonnet-4-5", false, false, false},
      {"claude-opus-4-1", false, false, false},
      {"claude-haiku-4-5", false, false, false},
      {"", false, false, false},
      {"   ", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(uses_adaptive_thinking(c.model), c.adaptive);
    EXPECT_EQ(adaptive_thinking_is_default(c.model), c.adaptive_by_default);
    EXPECT_EQ(thinking_cannot_be_disabled(c.model), c.mandatory);
  }
}

TEST(ThinkingModelFamilies, NormalisedName) {
  // The leading U+3000 shows that trimming goes beyond ASCII white space.
  EXPECT_EQ(normalize_model_name("\u3000Claude_Opus-4.6\n"), "claude-opus-4-6");
  // The slash stays, since only dots and underscores become hyphens.
  EXPECT_EQ(normalize_model_name("models/X.Y"), "models/x-y");
}

}  // namespace
}  // namespace vevodaz::proxy::thinking_optimizer
