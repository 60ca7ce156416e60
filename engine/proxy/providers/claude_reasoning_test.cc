#include "engine/proxy/providers/claude_reasoning.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::providers::claude {
namespace {

boost::json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

Provider provider_with(std::string_view settings) {
  Provider provider;
  provider.settings_config = parse(settings);
  return provider;
}

TEST(IsReasoningVendorIdentifier, MatchesMarkersInAnyAsciiCase) {
  const std::pair<const char*, bool> cases[] = {
      {"deepseek-reasoner", true},
      {"DeepSeek-Reasoner", true},
      {"MiMo-7B", true},
      {"https://api.xiaomimimo.com/anthropic", true},
      {"https://relay.example/mimo/v1", true},
      {"claude-sonnet-4", false},
      {"deep-seek", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_reasoning_vendor_identifier(text), expected);
  }
}

// Each case: provider settings, request, API format, the request afterwards (exact member order)
// and the report.
struct NormalizeCase {
  const char* name;
  const char* settings;
  const char* request;
  const char* format;
  const char* expected;
  bool changed;
};

TEST(NormalizeAnthropicMessages, Table) {
  constexpr const char* kNoUrl = R"({"env":{}})";
  const NormalizeCase cases[] = {
      {"tool turn without thinking gets one first", kNoUrl,
       R"({"model":"DeepSeek-Reasoner","messages":[{"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t1"}]}]})",
       "anthropic",
       R"({"model":"DeepSeek-Reasoner","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},{"type":"text","text":"hi"},{"type":"tool_use","id":"t1"}]}]})",
       true},
      {"format with blanks is anthropic", kNoUrl,
       R"({"model":"deepseek-chat","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]}]})",
       "  anthropic\n",
       R"({"model":"deepseek-chat","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},{"type":"tool_use","id":"t1"}]}]})",
       true},
      {"other formats untouched even on the DeepSeek endpoint",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://api.deepseek.com/anthropic"}})",
       R"({"model":"deepseek-chat","thinking":{"type":"disabled"},"reasoning_effort":"high","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]}]})",
       "openai_chat",
       R"({"model":"deepseek-chat","thinking":{"type":"disabled"},"reasoning_effort":"high","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]}]})",
       false},
      {"vendor from a base URL naming mimo in its path", R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/mimo"}})",
       R"({"model":"m1","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]}]})", "anthropic",
       R"({"model":"m1","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},{"type":"tool_use","id":"t1"}]}]})",
       true},
      {"vendor from a later setting when an earlier one is no vendor",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example"},"baseURL":5,"apiEndpoint":"https://api.xiaomimimo.com"})",
       R"({"model":"m1","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]}]})", "anthropic",
       R"({"model":"m1","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},{"type":"tool_use","id":"t1"}]}]})",
       true},
      {"no vendor: nothing", R"({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com"}})",
       R"({"model":"claude-sonnet-4","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]}]})",
       "anthropic",
       R"({"model":"claude-sonnet-4","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]}]})",
       false},
      {"signature removed by swap, text kept", kNoUrl,
       R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"thinking","signature":"sig","thinking":"plan","extra":1},{"type":"tool_use","id":"t1"}]}]})",
       "anthropic",
       R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"thinking","extra":1,"thinking":"plan"},{"type":"tool_use","id":"t1"}]}]})",
       true},
      {"redacted thinking replaced whole", kNoUrl,
       R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"enc"},{"type":"tool_use","id":"t1"}]}]})",
       "anthropic",
       R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"[redacted thinking]"},{"type":"tool_use","id":"t1"}]}]})",
       true},
      {"blank, missing or non-string thinking text filled", kNoUrl,
       R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":" \n"},{"type":"thinking"},{"type":"thinking","thinking":7},{"type":"tool_use","id":"t1"}]}]})",
       "anthropic",
       R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},{"type":"thinking","thinking":"tool call"},{"type":"thinking","thinking":"tool call"},{"type":"tool_use","id":"t1"}]}]})",
       true},
      {"thinking without tool use keeps its signature; user and string turns untouched", kNoUrl,
       R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"x","signature":"s"},{"type":"text","text":"t"}]},{"role":"user","content":[{"type":"tool_use"}]},{"role":"assistant","content":"tool_use"},{"role":"assistant","content":[]}]})",
       "anthropic",
       R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"x","signature":"s"},{"type":"text","text":"t"}]},{"role":"user","content":[{"type":"tool_use"}]},{"role":"assistant","content":"tool_use"},{"role":"assistant","content":[]}]})",
       false},
      {"messages not an array", kNoUrl, R"({"model":"deepseek-reasoner","messages":{"role":"assistant"}})", "anthropic",
       R"({"model":"deepseek-reasoner","messages":{"role":"assistant"}})", false},
      {"DeepSeek endpoint with trailing slash, thinking disabled: output_config removed whole",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://api.deepseek.com/anthropic//"}})",
       R"({"model":"x","output_config":{"effort":"high"},"thinking":{"type":"disabled"},"messages":[]})", "anthropic",
       R"({"model":"x","messages":[],"thinking":{"type":"disabled"}})", true},
      {"DeepSeek endpoint: only effort removed when output_config has more; reasoning_effort removed",
       R"({"base_url":"https://api.deepseek.com/anthropic"})",
       R"({"model":"x","output_config":{"effort":"high","format":"f","z":1},"reasoning_effort":"low","thinking":{"type":"disabled"}})",
       "anthropic", R"({"model":"x","output_config":{"z":1,"format":"f"},"thinking":{"type":"disabled"}})", true},
      {"DeepSeek endpoint with thinking enabled keeps effort",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://api.deepseek.com/anthropic"}})",
       R"({"model":"x","output_config":{"effort":"high"},"reasoning_effort":"low","thinking":{"type":"enabled"}})",
       "anthropic",
       R"({"model":"x","output_config":{"effort":"high"},"reasoning_effort":"low","thinking":{"type":"enabled"}})",
       false},
      {"only the first string base URL is compared",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://other.example"},"base_url":"https://api.deepseek.com/anthropic"})",
       R"({"model":"x","reasoning_effort":"low","thinking":{"type":"disabled"}})", "anthropic",
       R"({"model":"x","reasoning_effort":"low","thinking":{"type":"disabled"}})", false},
      {"a non-string first setting is skipped for the endpoint",
       R"({"env":{"ANTHROPIC_BASE_URL":1},"baseURL":"https://api.deepseek.com/anthropic/"})",
       R"({"model":"x","reasoning_effort":"low","thinking":{"type":"disabled"}})", "anthropic",
       R"({"model":"x","thinking":{"type":"disabled"}})", true},
      {"a deeper DeepSeek path is not the endpoint", R"({"base_url":"https://api.deepseek.com/anthropic/v1"})",
       R"({"model":"x","reasoning_effort":"low","thinking":{"type":"disabled"}})", "anthropic",
       R"({"model":"x","reasoning_effort":"low","thinking":{"type":"disabled"}})", false},
      {"vendor without assistant tool use off the endpoint", R"({"base_url":"https://api.deepseek.com/v1"})",
       R"({"model":"deepseek-chat","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"low","thinking":{"type":"disabled"}})",
       "anthropic",
       R"({"model":"deepseek-chat","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"low","thinking":{"type":"disabled"}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::value request = parse(c.request);
    EXPECT_EQ(normalize_anthropic_messages_for_provider(request, provider_with(c.settings), c.format), c.changed);
    EXPECT_EQ(boost::json::serialize(request), boost::json::serialize(parse(c.expected)));
  }
}

TEST(NormalizeAnthropicMessages, SecondPassChangesNothing) {
  boost::json::value request = parse(
      R"({"model":"deepseek-reasoner","messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"e"},{"type":"tool_use","id":"t"}]},{"role":"assistant","content":[{"type":"tool_use","id":"u"}]}]})");
  const Provider provider = provider_with("{}");
  EXPECT_TRUE(normalize_anthropic_messages_for_provider(request, provider, "anthropic"));
  EXPECT_FALSE(normalize_anthropic_messages_for_provider(request, provider, "anthropic"));
}

}  // namespace
}  // namespace vevodaz::proxy::providers::claude
