/*
 * Runs the conversion from JSON text to compact JSON text and compares whole strings, so key order
 * and absent fields are checked along with the values. Every test goes through translated(), which
 * parses the request, converts it and prints either the body or the error. Long histories live in
 * golden files, while single fields and reasoning settings are covered by tables whose rows are
 * independent of each other.
 */
#include "engine/proxy/codex_chat/request.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace bj = boost::json;

// Used both to read requests and to name golden files. Case names are appended directly, so the
// trailing slash is needed.
constexpr const char* kDir = "codex_chat/testdata/codex_chat_request/";

// Text that does not parse fails the test without stopping it: the null returned here is converted
// like an empty request, so a mismatch in the body usually follows the parse failure in the log.
bj::value request_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : bj::value();
}

// An error is printed as text, so an unexpected refusal shows up in the string comparison with its
// message and an error is never dereferenced as a body.
std::string chat_text(const std::expected<bj::value, ProxyError>& chat) {
  if (!chat) return "error: " + chat.error().to_string();
  return formats::json::write_compact(*chat).value();
}

// The defaults are no reasoning settings and "reasoning_content" kept. A table that passes only
// the request therefore sees placeholders in its expected text.
std::string translated(std::string_view request, const std::optional<CodexChatReasoningConfig>& settings = std::nullopt,
                       bool keep_reasoning_content = true) {
  return chat_text(responses_to_chat_completions_with_reasoning(request_json(request), settings, keep_reasoning_content));
}

// Binary mode keeps the bytes as stored, line endings included. A missing file is reported with
// its path and gives an empty string, after which the caller carries on.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reasoning settings as a provider keeps them; a null text is an absent one.
CodexChatReasoningConfig reasoning_settings(bool thinking, bool effort, const char* thinking_param,
                                            const char* effort_param = nullptr, const char* mode = nullptr) {
  // Both flags are always set, so false here is an explicit false; the conversion treats that the
  // same as an absent flag. The text settings stay absent unless given, which is how a row reaches
  // the fallback names.
  CodexChatReasoningConfig config;
  config.supports_thinking = thinking;
  config.supports_effort = effort;
  if (thinking_param != nullptr) config.thinking_param = thinking_param;
  if (effort_param != nullptr) config.effort_param = effort_param;
  if (mode != nullptr) config.effort_value_mode = mode;
  return config;
}

// Both parameter names equal the fallbacks in write_reasoning, so what sets this apart is the
// effort mode. With it, "xhigh" is sent as "high", as the reasoning table shows.
const CodexChatReasoningConfig kDeepSeekSettings =
    reasoning_settings(true, true, "thinking", "reasoning_effort", "deepseek");

// Whole Codex requests, each with its Chat body kept as compact JSON text beside it.
TEST(ResponsesToChatCompletions, GoldenBodies) {
  // The name is also the file stem: a new row needs <name>.request.json for its input and
  // <name>.chat.json for the expected body.
  struct Case {
    const char* name;
    std::optional<CodexChatReasoningConfig> settings;
    bool keep_reasoning_content;
  };
  const Case cases[] = {
      // What the pinned `codex exec` sends for a first prompt.
      {"codex_exec", std::nullopt, true},
      {"parallel_calls", std::nullopt, true},
      {"orphan_outputs", std::nullopt, true},
      {"media_in_outputs", std::nullopt, true},
      {"reasoning_items", std::nullopt, true},
      {"compaction_items", std::nullopt, true},
      {"compaction_trigger", std::nullopt, true},
      {"custom_and_tool_search", std::nullopt, true},
      {"deepseek_interleaved", kDeepSeekSettings, true},
      // The Mistral API refuses "reasoning_content".
      {"mistral_api", std::nullopt, false},
  };
  // The trace names the row in a failure, and since the checks do not stop the test, one run
  // reports every row that differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = read_file(std::string(kDir) + c.name + ".request.json");
    // The writer's text has no final newline while the golden file ends with one, so it is added
    // before the comparison.
    EXPECT_GOLDEN_TEXT(translated(request, c.settings, c.keep_reasoning_content) + "\n",
                       std::string(kDir) + c.name + ".chat.json");
  }
}

TEST(ResponsesToChatCompletions, RequestFieldEdgeCases) {
  // Rows run with the default settings. Expected texts list keys in the order the conversion
  // writes them: model, messages, token limits and sampling, tools, tool choice, then the
  // pass-through keys.
  struct Case {
    const char* name;
    const char* request;
    // Null selects a partial check, used by the tool search row alone.
    const char* expected;
  };
  // Several rows mark a boundary by a near miss. "O3" gets "max_tokens" because the o-series test
  // is case-sensitive, while "o3-mini" gets "max_completion_tokens". "deepseekr1" has no hyphen
  // after the family name, so its turns stay apart, while "vendor/DeepSeek-V3" has them folded.
  // The same developer text becomes a user turn when a user turn follows it and joins the leading
  // system text when it comes last.
  const Case cases[] = {
      {"nothing to convert", R"({"temperature":0.5,"text":{"verbosity":"low"},"store":false})",
       R"({"messages":[],"temperature":0.5})"},
      {"blank instructions", R"({"instructions":"   ","input":"hi"})", R"({"messages":[{"role":"user","content":"hi"}]})"},
      {"instruction list", R"({"instructions":["A",{"text":"B"},{"x":1},"",3]})",
       R"({"messages":[{"role":"system","content":"A\n\nB"}]})"},
      {"empty string input", R"({"instructions":"i","input":""})", R"({"messages":[{"role":"system","content":"i"}]})"},
      {"input of another type", R"({"input":7,"model":["m"]})", R"({"model":["m"],"messages":[]})"},
      {"request that is not an object", R"([1,2])", R"({"messages":[]})"},
      {"developer mid-history before a user turn speaks as the user",
       R"({"instructions":"I","input":[{"role":"user","content":"a"},{"role":"developer","content":"D"},)"
       R"({"role":"user","content":"b"}]})",
       R"({"messages":[{"role":"system","content":"I"},{"role":"user","content":"a"},{"role":"user","content":"D"},)"
       R"({"role":"user","content":"b"}]})"},
      {"developer at the end joins the system text",
       R"({"instructions":"I","input":[{"role":"user","content":"a"},{"role":"developer","content":"D"}]})",
       R"({"messages":[{"role":"system","content":"I\n\nD"},{"role":"user","content":"a"}]})"},
      {"o-series token limit", R"({"model":"o3-mini","max_output_tokens":500})",
       R"({"model":"o3-mini","messages":[],"max_completion_tokens":500})"},
      {"other models' token limit", R"({"model":"O3","max_output_tokens":500})",
       R"({"model":"O3","messages":[],"max_tokens":500})"},
      {"a request max_tokens wins", R"({"model":"gpt-4.1","max_output_tokens":500,"max_tokens":100})",
       R"({"model":"gpt-4.1","messages":[],"max_tokens":100})"},
      {"tool choice without tools", R"({"tool_choice":"required","parallel_tool_calls":true})", R"({"messages":[]})"},
      {"tool choice by namespace",
       R"({"tools":[{"type":"namespace","name":"gh","tools":[{"type":"function","name":"find"}]}],)"
       R"("tool_choice":{"type":"function","name":"find","namespace":"gh"}})",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"gh__find","parameters":{"type":"object",)"
       R"("properties":{}}}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"gh__find"}}})"},
      {"tool choice of the tool search",
       R"({"tools":[{"type":"tool_search"}],"tool_choice":{"type":"tool_search"}})",
       nullptr},
      {"reasoning summary delivery option, streamed",
       R"({"stream":true,"stream_options":{"reasoning_summary_delivery":"x"}})",
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
      {"reasoning summary delivery option, whole",
       R"({"stream":false,"stream_options":{"reasoning_summary_delivery":"x"}})",
       R"({"messages":[],"stream":false})"},
      {"pass-through keys in their order", R"({"user":"u","seed":1,"stop":["x"],"n":1,"metadata":{"a":"b"}})",
       R"({"messages":[],"metadata":{"a":"b"},"n":1,"seed":1,"stop":["x"],"user":"u"})"},
      {"tool calls get the reasoning placeholder",
       R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"c","output":"o"}]})",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":)"
       R"({"name":"f","arguments":"{}"}}],"reasoning_content":"tool call"},{"role":"tool","tool_call_id":"c","content":"o"}]})"},
      {"calls with broken arguments become text",
       R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{oops"},)"
       R"({"type":"function_call_output","call_id":"c","output":"o"}]})",
       R"({"messages":[{"role":"assistant","content":"[Historical tool call with invalid arguments; context only, not a new )"
       R"(tool invocation]\nname: f\ncall_id: c\narguments: {oops\n\n[Historical tool result for invalid call c; context )"
       R"(only]\no"}]})"},
      {"last reasoning goes to the preceding assistant",
       R"({"input":[{"role":"assistant","content":"a"},{"type":"reasoning","summary":"r"}]})",
       R"({"messages":[{"role":"assistant","content":"a","reasoning_content":"r"}]})"},
      {"last reasoning after a user turn is dropped",
       R"({"input":[{"role":"assistant","content":"a"},{"role":"user","content":"u"},{"type":"reasoning","summary":"r"}]})",
       R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"u"}]})"},
      {"assistant turns of other models are not merged",
       R"({"model":"deepseekr1","input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
       R"({"role":"assistant","content":"t"},{"type":"function_call_output","call_id":"c1","output":"1"}]})",
       R"({"model":"deepseekr1","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}],"reasoning_content":"tool call"},{"role":"assistant","content":"t"},)"
       R"({"role":"tool","tool_call_id":"c1","content":"1"}]})"},
      {"vendor-prefixed DeepSeek merges",
       R"({"model":"vendor/DeepSeek-V3","input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
       R"({"role":"assistant","content":"t"},{"type":"function_call_output","call_id":"c1","output":"1"}]})",
       R"({"model":"vendor/DeepSeek-V3","messages":[{"role":"assistant","content":"t","tool_calls":[{"id":"c1",)"
       R"("type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"tool call"},)"
       R"({"role":"tool","tool_call_id":"c1","content":"1"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = translated(c.request);
    // The exact comparison covers the whole body; the fallback below looks only for the rewritten
    // tool choice and says nothing about the tool definition sent with it.
    if (c.expected != nullptr) {
      EXPECT_EQ(chat, c.expected);
    } else {
      EXPECT_NE(chat.find(R"("tool_choice":{"type":"function","function":{"name":"tool_search"}})"), std::string::npos)
          << chat;
    }
  }
}

// The requests have no input, so "messages" stays empty and each expected text shows only what the
// settings add. Each row pairs one set of settings with one form of the "reasoning" field.
TEST(ResponsesToChatCompletions, ReasoningSettings) {
  using Config = CodexChatReasoningConfig;
  // No effort support, so an effort of "high" only switches the boolean on and is not itself
  // forwarded.
  const Config enable_thinking = reasoning_settings(true, false, "enable_thinking");
  // The padding and capitals check that names are trimmed and lower-cased before matching. The
  // thinking flag is false, so the toggle here is written on the strength of effort support alone.
  const Config split_and_effort = reasoning_settings(false, true, " Reasoning_Split ");
  // "none" is not a toggle name, so no toggle is written and the body carries just the nested
  // effort object.
  const Config nested_effort = reasoning_settings(false, true, "none", "reasoning.effort");
  // Neither capability is on, yet switching off still writes {"effort":"none"}, because the off
  // branch is reached before effort support is checked.
  const Config nested_off_only = reasoning_settings(false, false, nullptr, "reasoning.effort");
  // The effort name is left out to reach the "reasoning_effort" fallback. The levels set below do
  // not include "medium", and a request for it is sent as "high".
  Config zen = reasoning_settings(false, true, "none", nullptr, "zen");
  zen.supported_effort_levels = std::vector<std::string>{"low", "high", "max"};
  struct Case {
    const char* name;
    std::optional<Config> settings;
    const char* request;
    const char* expected;
  };
  // The two numeric efforts show the difference settings make: without them 7 is copied as a
  // number, whereas with them 3 only counts as a signal to switch on and no effort is written. A
  // null "reasoning" means off, but a request with no such field leaves the body without a toggle.
  const Case cases[] = {
      {"no settings, a model that takes an effort", std::nullopt, R"({"model":"gpt-5","reasoning":{"effort":7}})",
       R"({"model":"gpt-5","messages":[],"reasoning_effort":7})"},
      {"no settings, a model that takes none", std::nullopt, R"({"model":"gpt-4.1","reasoning":{"effort":"high"}})",
       R"({"model":"gpt-4.1","messages":[]})"},
      {"toggle off by word", enable_thinking, R"({"reasoning":{"effort":" OFF "}})",
       R"({"messages":[],"enable_thinking":false})"},
      {"toggle on", enable_thinking, R"({"reasoning":{"effort":"high"}})", R"({"messages":[],"enable_thinking":true})"},
      {"toggle off by null", enable_thinking, R"({"reasoning":null})", R"({"messages":[],"enable_thinking":false})"},
      {"no signal", enable_thinking, R"({"model":"gpt-5"})", R"({"model":"gpt-5","messages":[]})"},
      {"split toggle and effort", split_and_effort, R"({"reasoning":{"effort":"medium","summary":"auto"}})",
       R"({"messages":[],"reasoning_split":true,"reasoning_effort":"medium"})"},
      {"thinking object and DeepSeek effort", kDeepSeekSettings, R"({"reasoning":{"effort":"xhigh"}})",
       R"({"messages":[],"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
      {"thinking object off", kDeepSeekSettings, R"({"reasoning":{"effort":"none"}})",
       R"({"messages":[],"thinking":{"type":"disabled"}})"},
      {"nested effort", nested_effort, R"({"reasoning":{"effort":"low"}})",
       R"({"messages":[],"reasoning":{"effort":"low"}})"},
      {"nested effort off without effort support", nested_off_only, R"({"reasoning":{"effort":"disabled"}})",
       R"({"messages":[],"reasoning":{"effort":"none"}})"},
      {"zen picks a supported level", zen, R"({"reasoning":{"effort":"medium"}})",
       R"({"messages":[],"reasoning_effort":"high"})"},
      {"an effort that is not text writes no effort", kDeepSeekSettings, R"({"reasoning":{"effort":3}})",
       R"({"messages":[],"thinking":{"type":"enabled"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "reasoning_content" is kept here, though it makes no difference while the requests hold no
    // messages.
    EXPECT_EQ(translated(c.request, c.settings), c.expected);
  }
}

// Without "reasoning_content" for the upstream, no assistant message keeps one, placeholders
// included.
TEST(ResponsesToChatCompletions, DroppingReasoningContentLeavesNone) {
  // Covers both sources of the field. The reasoning item supplies real text, while call d comes
  // after a tool result with no reasoning of its own, so the placeholder pass fills it in before
  // the drop. Call c joins the assistant message "a" and call d opens a second turn, which gives
  // two assistant messages to clear.
  const char* request =
      R"({"input":[{"type":"reasoning","summary":"r"},{"role":"assistant","content":"a"},)"
      R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"},{"type":"function_call_output","call_id":"c","output":"o"},)"
      R"({"type":"function_call","call_id":"d","name":"f","arguments":"{}"}]})";
  // Comparing the whole text also shows that the removal leaves content, calls and their key order
  // as they were, and that call d is kept although it has no result.
  EXPECT_EQ(translated(request, std::nullopt, false),
            R"({"messages":[{"role":"assistant","content":"a","tool_calls":[{"id":"c","type":"function","function":)"
            R"({"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"o"},{"role":"assistant",)"
            R"("content":null,"tool_calls":[{"id":"d","type":"function","function":{"name":"f","arguments":"{}"}}]}]})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
