/*
 * Pins down the model families and the body rewrite with tables of cases, each row run under its
 * own trace label. The family tests call the predicates directly on raw names. The optimizer tests
 * parse a body, run optimize on it and compare the serialised result, and the table-driven one
 * also checks the log lines, so changing a message's wording breaks it as well.
 */
#include "engine/proxy/rectifiers/thinking_optimizer.h"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/database/dao/feature_configs.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::thinking_optimizer {
namespace {

// The three answers are nested: a model whose thinking is mandatory is also adaptive by default,
// and one that is adaptive by default is also adaptive. A family added to a narrower list
// therefore belongs in the wider ones too.
TEST(ThinkingModelFamilies, EachPredicateOverTheNormalisedName) {
  struct Case {
    const char* model;
    bool adaptive;
    bool adaptive_by_default;
    bool mandatory;
  };
  // The rows vary case, separators, padding and suffixes around the family name.
  // "claude.fable.5-20260101" normalises to "claude-fable-5-20260101" and matches "fable-5", and
  // the "[1m]" suffix does not hinder "opus-5". "claude-sonnet-4-5" guards against taking a
  // trailing 5 for "sonnet-5". The blank names trim to nothing and belong to no family.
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
    // Names the failing row, since the expectations below share the same source lines for every
    // model.
    SCOPED_TRACE(c.model);
    EXPECT_EQ(uses_adaptive_thinking(c.model), c.adaptive);
    EXPECT_EQ(adaptive_thinking_is_default(c.model), c.adaptive_by_default);
    EXPECT_EQ(thinking_cannot_be_disabled(c.model), c.mandatory);
  }
}

TEST(ThinkingModelFamilies, NormalisedName) {
  // U+3000 is the ideographic space, which an ASCII-only trim would leave in front of the name;
  // the line feed goes from the other end.
  EXPECT_EQ(normalize_model_name("\u3000Claude_Opus-4.6\n"), "claude-opus-4-6");
  // Characters other than ASCII capitals, dots and underscores stay, here the slash.
  EXPECT_EQ(normalize_model_name("models/X.Y"), "models/x-y");
}

namespace json = boost::json;

// Covers each way through optimize once the switch is on: the Haiku skip, the adaptive rewrite,
// the legacy budgets and the early return for an unusable model.
TEST(ThinkingOptimizer, RewritesThinkingByModelFamily) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
    const char* log;  // the one info line, empty for none
  };
  // With "max_tokens" 32000 the target is 31999, so a budget of 1024 is raised and 40000 stays.
  // Without "max_tokens" the target is 16383, and with 0 it is 0. New members go to the end,
  // "thinking" before "anthropic_beta", whereas a replaced member keeps its place; that is why
  // "thinking" comes last in the row whose beta list already exists.
  const Case cases[] = {
      {"haiku in any case is skipped", R"({"model":"Claude-HAIKU-4-5","max_tokens":100})",
       R"({"model":"Claude-HAIKU-4-5","max_tokens":100})", "[OPT] thinking: skip(haiku)"},
      {"adaptive replaces a disabled thinking",
       R"({"model":"claude-opus-4-6","thinking":{"type":"disabled"},"output_config":{"effort":"low"}})",
       R"({"model":"claude-opus-4-6","thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"anthropic_beta":["context-1m-2025-08-07"]})",
       "[OPT] thinking: adaptive(claude-opus-4-6)"},
      {"dotted Bedrock id is adaptive", R"({"model":"us.anthropic.Claude-Opus-4.6-v1"})",
       R"({"model":"us.anthropic.Claude-Opus-4.6-v1","thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"anthropic_beta":["context-1m-2025-08-07"]})",
       "[OPT] thinking: adaptive(us.anthropic.claude-opus-4.6-v1)"},
      {"legacy budget from max_tokens", R"({"model":"claude-sonnet-4-5","max_tokens":32000})",
       R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":31999},"anthropic_beta":["interleaved-thinking-2025-05-14"]})",
       "[OPT] thinking: legacy(claude-sonnet-4-5)"},
      {"a larger budget stays",
       R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":40000}})",
       R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":40000},"anthropic_beta":["interleaved-thinking-2025-05-14"]})",
       "[OPT] thinking: legacy(claude-sonnet-4-5)"},
      {"a smaller budget is raised",
       R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":1024}})",
       R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":31999},"anthropic_beta":["interleaved-thinking-2025-05-14"]})",
       "[OPT] thinking: legacy(claude-sonnet-4-5)"},
      {"a non-integer budget counts as zero",
       R"({"model":"claude-3-7-sonnet","thinking":{"type":"enabled","budget_tokens":"many"}})",
       R"({"model":"claude-3-7-sonnet","thinking":{"type":"enabled","budget_tokens":16383},"anthropic_beta":["interleaved-thinking-2025-05-14"]})",
       "[OPT] thinking: legacy(claude-3-7-sonnet)"},
      {"no max_tokens, beta already there",
       R"({"model":"claude-sonnet-4-5","anthropic_beta":["x","interleaved-thinking-2025-05-14"]})",
       R"({"model":"claude-sonnet-4-5","anthropic_beta":["x","interleaved-thinking-2025-05-14"],"thinking":{"type":"enabled","budget_tokens":16383}})",
       "[OPT] thinking: legacy(claude-sonnet-4-5)"},
      {"max_tokens 0, beta as a string, disabled thinking",
       R"({"model":"claude-sonnet-4-5","max_tokens":0,"thinking":{"type":"disabled"},"anthropic_beta":"other"})",
       R"({"model":"claude-sonnet-4-5","max_tokens":0,"thinking":{"type":"enabled","budget_tokens":0},"anthropic_beta":["interleaved-thinking-2025-05-14"]})",
       "[OPT] thinking: legacy(claude-sonnet-4-5)"},
      {"another thinking type is kept", R"({"model":"claude-sonnet-4-5","thinking":{"type":"adaptive"}})",
       R"({"model":"claude-sonnet-4-5","thinking":{"type":"adaptive"},"anthropic_beta":["interleaved-thinking-2025-05-14"]})",
       "[OPT] thinking: legacy(claude-sonnet-4-5)"},
      {"a model that is not a string", R"({"model":7,"max_tokens":10})", R"({"model":7,"max_tokens":10})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, set up before optimize runs, keeps one row's lines out of the
    // next.
    testing::LogCapture logs;
    json::value body = json::parse(c.body);
    // Only `enabled` is named, so `thinking_optimizer` takes its default, which has to be true for
    // the rewrites expected here.
    optimize(body, database::OptimizerConfig{.enabled = true});
    // Boost.JSON compares objects without regard to member order, so the comparison is made on
    // text. Parsing and serialising the expected string gives both sides the same formatting.
    EXPECT_EQ(json::serialize(body), json::serialize(json::parse(c.expected)));  // member order too
    std::vector<std::string> lines;
    // Records from other loggers are ignored, so unrelated logging cannot fail a row.
    for (const auto& r : logs.records()) {
      if (r.target == "proxy::thinking_optimizer") lines.push_back(r.message);
    }
    // Comparing whole vectors also catches a second line, or any line at all where `log` is empty.
    EXPECT_EQ(lines, (*c.log == 0 ? std::vector<std::string>{} : std::vector<std::string>{c.log}));
  }
}

TEST(ThinkingOptimizer, SwitchedOffChangesNothing) {
  // With the switch on, this body would get adaptive thinking, an effort and a beta, so an
  // unchanged result shows that the switch was obeyed.
  json::value body = json::parse(R"({"model":"claude-opus-4-6","thinking":{"type":"disabled"}})");
  const json::value before = body;
  // `enabled` stays true so that `thinking_optimizer` alone is what stops the rewrite.
  optimize(body, database::OptimizerConfig{.enabled = true, .thinking_optimizer = false});
  EXPECT_EQ(json::serialize(body), json::serialize(before));
}

}  // namespace
}  // namespace vevodaz::proxy::thinking_optimizer
