#include "engine/proxy/forwarder/request_body.h"

#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace bj = boost::json;

bj::value body_json(std::string_view text) { return formats::json::parse(text).value(); }
// The body as it would be serialised: members in their stored order.
std::string text(const bj::value& v) { return formats::json::write_compact(v).value(); }

constexpr const char* kTarget = "proxy::forwarder::request_body";

TEST(BodyOverrides, MergeRules) {
  struct Case {
    const char* name;
    const char* body;
    const char* override_value;  // nullptr: no override
    const char* expected;
    bool changed;
  };
  const Case cases[] = {
      {"stream is protected, the rest merged", R"({"stream":false,"temperature":1})",
       R"({"stream":true,"temperature":0.2})", R"({"stream":false,"temperature":0.2})", true},
      {"new members are appended", R"({"model":"m"})", R"({"top_p":0.5,"stream":true})",
       R"({"model":"m","top_p":0.5})", true},
      {"objects merge member by member", R"({"metadata":{"a":0,"b":2}})", R"({"metadata":{"a":1,"c":{"d":null}}})",
       R"({"metadata":{"a":1,"b":2,"c":{"d":null}}})", true},
      {"a nested stream is not protected", R"({"o":{"stream":false}})", R"({"o":{"stream":true}})",
       R"({"o":{"stream":true}})", true},
      {"an object replaced by a number", R"({"metadata":{"a":1}})", R"({"metadata":5})", R"({"metadata":5})", true},
      {"null replaces, never removes", R"({"a":1})", R"({"a":null})", R"({"a":null})", true},
      {"equal values change nothing", R"({"a":[1,2],"b":{"c":1}})", R"({"a":[1,2],"b":{"c":1}})",
       R"({"a":[1,2],"b":{"c":1}})", false},
      {"an empty override changes nothing", R"({"a":1})", "{}", R"({"a":1})", false},
      {"a string override is ignored", R"({"a":1})", R"("x")", R"({"a":1})", false},
      {"no override", R"({"a":1})", nullptr, R"({"a":1})", false},
  };
  for (const auto& c : cases) {
    bj::value body = body_json(c.body);
    std::optional<bj::value> override_value;
    if (c.override_value) override_value = body_json(c.override_value);
    EXPECT_EQ(apply_local_proxy_body_overrides(body, override_value ? &*override_value : nullptr), c.changed) << c.name;
    EXPECT_EQ(text(body), c.expected) << c.name;
  }
}

TEST(BodyOverrides, WarningsForStreamAndNonObjects) {
  testing::LogCapture logs;
  bj::value body = body_json(R"({"stream":false})");
  bj::value stream = body_json(R"({"stream":true})");
  bj::value scalar = body_json("5");
  apply_local_proxy_body_overrides(body, &stream);
  apply_local_proxy_body_overrides(body, &scalar);
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, "[LocalProxyOverrides] Ignoring body override for protected field: stream"), 1);
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, "[LocalProxyOverrides] Ignoring body override because it is not an object"), 1);
}

TEST(PrepareUpstreamBody, PrivateMembersGoneKeysSortedAtEveryDepth) {
  bj::value body = body_json(
      R"({"stream":true,"_meta":{"x":1},"model":"m","messages":[{"role":"user","_id":"i","content":[{"type":"text","text":"hi","_c":1}]}],"B":1,"a":{"z":1,"_y":2,"y":[{"d":1,"c":2}]}})");
  body = prepare_upstream_request_body(std::move(body));
  EXPECT_EQ(text(body),
            R"({"B":1,"a":{"y":[{"c":2,"d":1}],"z":1},"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":true})");

  // After an override the body is normalised again.
  bj::value override_value = body_json(R"({"_private":1,"zeta":{"b":1,"a":2}})");
  ASSERT_TRUE(apply_local_proxy_body_overrides(body, &override_value));
  body = prepare_upstream_request_body(std::move(body));
  EXPECT_EQ(text(body),
            R"({"B":1,"a":{"y":[{"c":2,"d":1}],"z":1},"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":true,"zeta":{"a":2,"b":1}})");
}

TEST(PrepareUpstreamBody, ByteOrderOfKeys) {
  bj::value body = body_json("{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"_\":4,\"a_\":5}");
  sort_object_keys(body);
  EXPECT_EQ(text(body), "{\"Z\":3,\"_\":4,\"a_\":5,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(ClaudeCodeSystemPrompt, Forms) {
  const std::string block = R"({"type":"text","text":"You are Claude Code, Anthropic's official CLI for Claude."})";
  struct Case {
    const char* body;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"system":"Be brief."})", R"({"system":[)" + block + R"(,{"type":"text","text":"Be brief."}]})"},
      {R"({"system":[{"type":"text","text":"x"}]})", R"({"system":[)" + block + R"(,{"type":"text","text":"x"}]})"},
      {R"({"system":""})", R"({"system":[)" + block + "]}"},
      {R"({"system":7})", R"({"system":[)" + block + "]}"},
      {R"({"model":"m"})", R"({"model":"m","system":[)" + block + "]}"},
      {R"({"system":[]})", R"({"system":[)" + block + "]}"},
  };
  for (const auto& c : cases) {
    bj::value body = body_json(c.body);
    prepend_claude_code_system_prompt(body);
    EXPECT_EQ(text(body), c.expected) << c.body;
    prepend_claude_code_system_prompt(body);  // a second time changes nothing
    EXPECT_EQ(text(body), c.expected) << c.body;
  }
}

Provider xai_provider(std::string_view settings = R"({"model":"grok-4"})") {
  Provider p{.id = "xai", .name = "xAI", .settings_config = body_json(settings)};
  p.meta = ProviderMeta{.provider_type = "xai_oauth"};
  return p;
}

// Records the Codex-side rewrites it is asked for.
class RecordingSanitizers final : public CodexResponsesSanitizers {
 public:
  mutable std::vector<std::string> calls;
  std::size_t rewrite_xai_call_id_less_tool_outputs(bj::value&) const override {
    calls.push_back("call_id_less");
    return 0;
  }
  std::expected<bool, ProxyError> flatten_request_namespaces(bj::value&) const override {
    calls.push_back("flatten");
    if (fail_flatten) return std::unexpected(ProxyError::transform("namespace clash"));
    return false;
  }
  bool remove_field_recursive(bj::value&) const override {
    calls.push_back("remove_field");
    return false;
  }
  bool rewrite_agent_message_value(bj::value&) const override {
    calls.push_back("agent_message");
    return false;
  }
  std::size_t normalize_xai_function_tool_parameter_schemas(bj::value&) const override {
    calls.push_back("schemas");
    return 0;
  }
  bool fail_flatten = false;
};

TEST(NativeResponsesCompat, XaiStyleRewrites) {
  struct Case {
    const char* name;
    std::string settings;
    bool stacked;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"unknown model becomes the configured one; unsupported fields go", R"({"model":"grok-4"})", false,
       R"({"model":"gpt-5","prompt_cache_retention":"24h","safety_identifier":"s","include":["output.encrypted_content"]})",
       R"({"model":"grok-4"})"},
      {"a grok model stays, vendor prefix and all", R"({"model":"grok-4"})", false,
       R"({"model":"x-ai/GROK-code-fast","include":["a","output.encrypted_content"]})",
       R"({"model":"x-ai/GROK-code-fast","include":["a"]})"},
      {"a catalog model stays", R"({"model":"grok-4","modelCatalog":{"models":[{"slug":" Custom-1 "}]}})", false,
       R"({"model":"custom-1"})", R"({"model":"custom-1"})"},
      {"a stacked request keeps its model", R"({"model":"grok-4"})", true, R"({"model":"gpt-5"})",
       R"({"model":"gpt-5"})"},
      {"grok-4.5 loses penalties and stop", R"({"model":"grok-4"})", false,
       R"({"model":"xai/grok-4.5","presence_penalty":1,"frequencyPenalty":1,"stop":["x"],"top_p":1})",
       R"({"model":"xai/grok-4.5","top_p":1})"},
      {"grok-4.5 with a suffix keeps them", R"({"model":"grok-4"})", false,
       R"({"model":"grok-4.5-mini","presence_penalty":1,"stop":["x"]})",
       R"({"model":"grok-4.5-mini","presence_penalty":1,"stop":["x"]})"},
      {"tool choice naming a remaining function stays", R"({"model":"grok-4"})", false,
       R"({"model":"grok-4","tools":[{"type":"function","function":{"name":"lookup"}},{"type":"custom","name":"c"}],"tool_choice":{"type":"function","name":"lookup"}})",
       R"({"model":"grok-4","tools":[{"type":"function","function":{"name":"lookup"}}],"tool_choice":{"type":"function","name":"lookup"}})"},
      {"tool choice naming a removed tool goes", R"({"model":"grok-4"})", false,
       R"({"model":"grok-4","tools":[{"type":"function","name":"a"}],"tool_choice":{"type":"function","name":"lookup"}})",
       R"({"model":"grok-4","tools":[{"type":"function","name":"a"}]})"},
      {"a custom tool choice goes, an untyped one stays", R"({"model":"grok-4"})", false,
       R"({"model":"grok-4","tools":[{"type":"web_search"}],"tool_choice":{"type":"custom"}})",
       R"({"model":"grok-4","tools":[{"type":"web_search"}]})"},
      {"no supported tools: tools and tool choice go", R"({"model":"grok-4"})", false,
       R"({"model":"grok-4","tools":[{"type":"custom"},{"type":"local_shell"}],"tool_choice":"auto"})",
       R"({"model":"grok-4"})"},
      {"a text tool choice stays while tools remain", R"({"model":"grok-4"})", false,
       R"({"model":"grok-4","tools":[{"type":" mcp "}],"tool_choice":"required"})",
       R"({"model":"grok-4","tools":[{"type":" mcp "}],"tool_choice":"required"})"},
      {"additional_tools merge into tools once; null reasoning content goes", R"({"model":"grok-4"})", false,
       R"({"model":"grok-4","tools":[{"type":"function","name":"a"}],"input":[{"type":"message","role":"user"},{"type":"additional_tools","tools":[{"type":"function","name":"a"},{"type":"function","name":"b"},{"type":"custom","name":"c"}]},{"type":"reasoning","content":null,"summary":[]}]})",
       R"({"model":"grok-4","tools":[{"type":"function","name":"a"},{"type":"function","name":"b"}],"input":[{"type":"message","role":"user"},{"type":"reasoning","summary":[]}]})"},
  };
  for (const auto& c : cases) {
    Provider provider = xai_provider(c.settings);
    bj::value body = body_json(c.body);
    ASSERT_TRUE(apply_native_responses_request_compat(provider, body, c.stacked, CodexResponsesSanitizers::interim()))
        << c.name;
    // Member order is not the upstream's concern (the body is sorted later): compare sorted.
    bj::value expected = body_json(c.expected);
    sort_object_keys(body);
    sort_object_keys(expected);
    EXPECT_EQ(text(body), text(expected)) << c.name;
  }
}

TEST(NativeResponsesCompat, StepsAndTheirOrder) {
  RecordingSanitizers sanitizers;
  bj::value body = body_json(R"({"model":"grok-4"})");
  ASSERT_TRUE(apply_native_responses_request_compat(xai_provider(), body, false, sanitizers));
  EXPECT_EQ(sanitizers.calls, (std::vector<std::string>{"call_id_less", "flatten", "remove_field", "schemas",
                                                        "agent_message", "call_id_less"}));

  // A provider without namespace flattening only gets the call-id repair.
  sanitizers.calls.clear();
  Provider plain{.id = "p", .name = "p", .settings_config = body_json("{}")};
  ASSERT_TRUE(apply_native_responses_request_compat(plain, body, false, sanitizers));
  EXPECT_EQ(sanitizers.calls, (std::vector<std::string>{"call_id_less"}));

  // The official provider skips the first repair.
  sanitizers.calls.clear();
  Provider official{.id = "codex-official", .name = "OpenAI", .settings_config = body_json(R"({"auth":{}})"),
                    .category = "official"};
  ASSERT_TRUE(apply_native_responses_request_compat(official, body, false, sanitizers));
  EXPECT_TRUE(sanitizers.calls.empty());

  // The flattening's error ends it.
  sanitizers.calls.clear();
  sanitizers.fail_flatten = true;
  auto failed = apply_native_responses_request_compat(xai_provider(), body, false, sanitizers);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "格式转换错误: namespace clash");
  EXPECT_EQ(sanitizers.calls, (std::vector<std::string>{"call_id_less", "flatten"}));
}

TEST(NativeResponsesCompat, LeavesOddBodiesAlone) {
  for (const char* odd : {"[1,2]", R"({"model":"grok-4","tools":"x","input":"y","tool_choice":{"name":"n"}})"}) {
    bj::value body = body_json(odd);
    ASSERT_TRUE(apply_native_responses_request_compat(xai_provider(), body, false, CodexResponsesSanitizers::interim()));
    EXPECT_EQ(body, body_json(odd)) << odd;
  }
}

TEST(OpenAiOnlyFields, WhoseFieldsAreStripped) {
  Provider third{.id = "p", .name = "p", .settings_config = body_json(R"({"config":"base_url = \"https://h\""})")};
  Provider chatgpt = third;
  chatgpt.meta = ProviderMeta{.provider_type = "codex_oauth"};
  Provider official{.id = "codex-official", .name = "OpenAI", .settings_config = body_json(R"({"auth":{}})"),
                    .category = "official"};
  EXPECT_TRUE(should_strip_codex_openai_only_fields(AppType::Codex, third, false, false));
  EXPECT_FALSE(should_strip_codex_openai_only_fields(AppType::Codex, third, true, false));
  EXPECT_FALSE(should_strip_codex_openai_only_fields(AppType::Codex, third, false, true));
  EXPECT_FALSE(should_strip_codex_openai_only_fields(AppType::GrokBuild, third, false, false));
  EXPECT_FALSE(should_strip_codex_openai_only_fields(AppType::Codex, chatgpt, false, false));
  EXPECT_FALSE(should_strip_codex_openai_only_fields(AppType::Codex, official, false, false));
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
