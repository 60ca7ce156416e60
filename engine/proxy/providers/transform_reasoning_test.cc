/*
 * Table-driven tests for three functions: one tells from a model name whether a reasoning effort
 * can be sent, one turns a request's thinking settings into an effort word, and one combines these
 * settings with an explicit effort and the model name. The request tables hold JSON text, which
 * goes through parse_reasoning into the tested function and then through shown, so that a row
 * compares two plain strings. Each comparison prints its input on failure, since the loops would
 * not otherwise tell which row broke.
 */
#include "engine/proxy/providers/transform_reasoning.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::providers::transform {
namespace {

// A text that does not parse is recorded as a failure but does not end the test: the row goes on
// with a JSON null, and the rows after it still run.
boost::json::value parse_reasoning(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Turns the optional result into text, so that "no effort" can stand in a table as "(none)" and a
// mismatch prints legibly. The view is copied into an owned string while the parsed request, a
// temporary of the same full expression, is still alive.
std::string shown(std::optional<std::string_view> effort) { return effort ? std::string(*effort) : "(none)"; }

// The rows fix the edges of each family. Minor versions compare as whole numbers, not as decimals:
// "grok-4.20-beta" qualifies because 20 is at least 5, while "grok-4.4" does not. The prefix alone
// is not enough either: "o" and "gpt-" lack a number, and "grok-build" lacks the part that
// "grok-build-fast" has.
TEST(SupportsReasoningEffort, ModelFamilies) {
  struct Case {
    std::string_view model;
    bool expected;
  };
  const Case cases[] = {
      {"o1", true},           {"O3-MINI", true},         {"gpt-5", true},          {"GPT-5.1-codex", true},
      {"gpt-9", true},        {"grok-4.20-beta", true},  {"grok-build-fast", true}, {"GROK-4.5", true},
      {"gpt-4o", false},      {"gpt-4.1", false},        {"o", false},             {"oa1", false},
      {"gpt-", false},        {"grok-4", false},         {"grok-4.1-fast", false}, {"grok-4.x", false},
      {"grok-3", false},      {"grok-4.4", false},       {"", false},              {"grok-build", false},
      // A minor version beyond 32 bits does not qualify.
      {"grok-4.99999999999", false},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to an ASCII "k".
      {"GRO\xE2\x84\xAA-BUILD-X", true},
  };
  for (const Case& c : cases) EXPECT_EQ(supports_reasoning_effort(c.model), c.expected) << c.model;
}

// One request as JSON text and the word expected for it, in the form that shown produces, so
// "(none)" stands for an empty optional and not for an effort of that name.
struct EffortCase {
  const char* request;
  const char* expected;
};

// The budget bounds belong to the upper band: 3999 is "low" but 4000 is "medium", and 15999 is
// "medium" but 16000 is "high". A budget that is not a non-negative integer is not rounded or
// converted: 8000.5 and "2000" give "high", just as a missing budget does, though 8000 and 2000
// would give "medium" and "low". 18446744073709551615 is the largest unsigned 64-bit value.
TEST(EffortFromThinking, BudgetsAndTypes) {
  const EffortCase cases[] = {
      {R"({"thinking":{"type":"enabled","budget_tokens":3999}})", "low"},
      {R"({"thinking":{"type":"enabled","budget_tokens":0}})", "low"},
      {R"({"thinking":{"type":"enabled","budget_tokens":4000}})", "medium"},
      {R"({"thinking":{"type":"enabled","budget_tokens":15999}})", "medium"},
      {R"({"thinking":{"type":"enabled","budget_tokens":16000}})", "high"},
      {R"({"thinking":{"type":"enabled","budget_tokens":18446744073709551615}})", "high"},
      {R"({"thinking":{"type":"enabled","budget_tokens":-1}})", "high"},
      {R"({"thinking":{"type":"enabled","budget_tokens":8000.5}})", "high"},
      {R"({"thinking":{"type":"enabled","budget_tokens":"2000"}})", "high"},
      {R"({"thinking":{"type":"enabled"}})", "high"},
      {R"({"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"thinking":{"type":"disabled"}})", "(none)"},
      {R"({"thinking":{"type":"other"}})", "(none)"},
      {R"({"thinking":{"type":1}})", "(none)"},
      {R"({"thinking":null})", "(none)"},
      {R"({"thinking":"enabled"})", "(none)"},
      {R"({})", "(none)"},
      {R"([])", "(none)"},
  };
  // Because shown returns a std::string, the comparison with the table's char pointer is by
  // content and not by address.
  for (const EffortCase& c : cases) EXPECT_EQ(shown(effort_from_thinking(parse_reasoning(c.request))), c.expected) << c.request;
}

// The rows also fix the order of the steps. Thinking is looked at before the model, so "max" on
// gpt-6 without thinking is "low", not "max". An unknown word such as "none" ends in no effort
// even with adaptive thinking, which on its own would give "xhigh". The pro rows move the effort
// both ways: gpt-5-pro turns "low" and "xhigh" into "high", while gpt-5.1-pro lifts "low" to
// "medium" and leaves "high" as it is.
TEST(ResolveReasoningEffort, ExplicitThinkingAndModelClamps) {
  const EffortCase cases[] = {
      // Explicit effort: kept while thinking is on, "low" when it is off, unknown words dropped.
      {R"({"output_config":{"effort":"high"}})", "low"},
      {R"({"output_config":{"effort":"high"},"thinking":{"type":"disabled"}})", "low"},
      {R"({"output_config":{"effort":"high"},"thinking":{"type":7}})", "low"},
      {R"({"output_config":{"effort":"high"},"thinking":{"type":"enabled","budget_tokens":2000}})", "high"},
      {R"({"output_config":{"effort":"medium"},"thinking":{"type":"adaptive"}})", "medium"},
      {R"({"output_config":{"effort":"xhigh"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"output_config":{"effort":"none"},"thinking":{"type":"adaptive"}})", "(none)"},
      {R"({"output_config":{"effort":"HIGH"},"thinking":{"type":"adaptive"}})", "(none)"},
      {R"({"output_config":{"effort":"none"}})", "(none)"},
      // A non-string effort falls back to the thinking settings.
      {R"({"output_config":{"effort":3},"thinking":{"type":"enabled","budget_tokens":5000}})", "medium"},
      {R"({"output_config":{},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"thinking":{"type":"disabled"}})", "(none)"},
      // "max" only for gpt-5.6 and later (with the named editions).
      {R"({"model":"gpt-5.6","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "max"},
      {R"({"model":"gpt-6","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "max"},
      {R"({"model":"GPT-5.6-sol","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "max"},
      {R"({"model":"gpt-5.7-astra","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "max"},
      {R"({"model":"gpt-+5.6-","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "max"},
      {R"({"model":"gpt-5.5","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"model":"gpt-5","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"model":"gpt-5.6-mini","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"model":"gpt-5.6.1","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"model":"gpt-.6","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"model":"gpt-99999999999","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"model":"o3","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"model":"claude-opus-4","output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"model":"gpt-6","output_config":{"effort":"max"}})", "low"},
      // Pro models.
      {R"({"model":"gpt-5-pro","thinking":{"type":"enabled","budget_tokens":1000}})", "high"},
      {R"({"model":"GPT-5-PRO-2025","output_config":{"effort":"xhigh"},"thinking":{"type":"adaptive"}})", "high"},
      {R"({"model":"gpt-5.1-pro","output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})", "medium"},
      {R"({"model":"gpt-5.1-pro-preview","thinking":{"type":"enabled","budget_tokens":1}})", "medium"},
      {R"({"model":"gpt-5.1-pro","output_config":{"effort":"high"},"thinking":{"type":"adaptive"}})", "high"},
      {R"({"model":"gpt-5-mini","output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})", "low"},
      {R"({"model":"claude-pro","output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})", "low"},
      {R"({"model":"gpt-5-pro"})", "(none)"},
      // An empty or non-string model skips the clamps.
      {R"({"model":"","thinking":{"type":"enabled","budget_tokens":10}})", "low"},
      {R"({"model":["gpt-5-pro"],"thinking":{"type":"enabled","budget_tokens":10}})", "low"},
  };
  // Rows without a model test the choice of the word apart from the pro clamps; "max" still comes
  // out as "xhigh" there, since no model name allows it.
  for (const EffortCase& c : cases) {
    EXPECT_EQ(shown(resolve_reasoning_effort(parse_reasoning(c.request))), c.expected) << c.request;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform
