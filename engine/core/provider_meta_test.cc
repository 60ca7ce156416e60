#include "engine/core/provider_meta.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/opencode_provider_config.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "testing/golden.h"

namespace vevodaz {
namespace {

namespace fj = formats::json;

std::string read_fixture(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads through both readers, which must agree, and returns the compact rewrite.
std::string rewrite(std::string_view text) {
  auto from_text = ProviderMeta::from_json_text(text);
  EXPECT_TRUE(from_text.has_value()) << text << ": " << from_text.error().to_string();
  if (!from_text) return {};
  auto parsed = fj::parse(text);
  EXPECT_TRUE(parsed.has_value());
  auto from_value = ProviderMeta::from_json_value(*parsed);
  EXPECT_TRUE(from_value.has_value()) << text;
  if (from_value) EXPECT_EQ(*from_value, *from_text) << text;
  // Writing and reading back gives the same record, through text and through the value form.
  const std::string written = from_text->to_json_text();
  EXPECT_EQ(ProviderMeta::from_json_text(written).value_or(ProviderMeta{}), *from_text) << written;
  EXPECT_EQ(ProviderMeta::from_json_value(from_text->to_json_value()).value_or(ProviderMeta{}), *from_text);
  EXPECT_EQ(fj::value_to_compact_text(from_text->to_json_value()), written);
  return written;
}

TEST(ProviderMetaTest, RewritesCompactInDeclarationOrder) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {" { } ", "{}"},
      {R"({"providerType":"codex_oauth","custom_endpoints":{"https://a":{"url":"https://a","addedAt":1}}})",
       R"({"custom_endpoints":{"https://a":{"url":"https://a","addedAt":1}},"providerType":"codex_oauth"})"},
      {R"({"isPartner":false})", R"({"isPartner":false})"},
      {R"({"apiFormat":null})", "{}"},
      {R"({"apiFormat":""})", R"({"apiFormat":""})"},
      {R"({"stackModels":[]})", R"({"stackModels":[]})"},
      {R"({"stackModels":null})", "{}"},
      {R"({"custom_endpoints":{},"claudeDesktopModelRoutes":{}})", "{}"},
      {R"({"api_format":"openai_chat","ApiFormat":"x","APIFORMAT":1})", "{}"},
      {R"({"billingMultiplier":" 1.5 "})", R"({"billingMultiplier":" 1.5 "})"},
      {R"({"zzz":{"a":[1,{"b":null,"c":[[[]]]}]},"apiFormat":"openai_chat","yyy":"\u00e9"})",
       R"({"apiFormat":"openai_chat"})"},
      // Nested records drop their unknown keys too.
      {R"({"usage_script":{"enabled":false,"language":"javascript","code":"","template_type":"x","more":{"deep":[1]}}})",
       R"({"usage_script":{"enabled":false,"language":"javascript","code":""}})"},
      {R"({"usage_script":{"enabled":true,"language":"js","code":"c","timeout":null}})",
       R"({"usage_script":{"enabled":true,"language":"js","code":"c"}})"},
      {R"({"usage_script":{"timeout":0,"code":"c","language":"js","enabled":true}})",
       R"({"usage_script":{"enabled":true,"language":"js","code":"c","timeout":0}})"},
      {R"({"authBinding":{}})", R"({"authBinding":{"source":"provider_config"}})"},
      {R"({"authBinding":{"source":{"managed_account":null},"accountId":null}})",
       R"({"authBinding":{"source":"managed_account"}})"},
      {R"({"codexChatReasoning":{}})", R"({"codexChatReasoning":{}})"},
      {R"({"codexChatReasoning":{"supportsThinking":false,"supportedEffortLevels":["low"]}})",
       R"({"codexChatReasoning":{"supportsThinking":false}})"},
      {R"({"localProxyRequestOverrides":{"headers":{},"body":null}})", R"({"localProxyRequestOverrides":{}})"},
      // A repeated header name keeps its last value; names differing in case are separate.
      {R"({"localProxyRequestOverrides":{"headers":{"X-A":"1","x-a":"2","X-A":"3"}}})",
       R"({"localProxyRequestOverrides":{"headers":{"X-A":"3","x-a":"2"}}})"},
      {R"({"stackModels":[{"model":"m"},{"model":"n","displayName":null,"oneM":false},{"oneM":true,"model":"o"}]})",
       R"({"stackModels":[{"model":"m"},{"model":"n"},{"model":"o","oneM":true}]})"},
      {R"({"claudeDesktopModelRoutes":{"s":{"model":"m","supports1m":false,"labelOverride":null}}})",
       R"({"claudeDesktopModelRoutes":{"s":{"model":"m","supports1m":false}}})"},
      {R"({"custom_endpoints":{"u":{"url":"u","addedAt":0}}})", R"({"custom_endpoints":{"u":{"url":"u","addedAt":0}}})"},
      {R"({"claudeDesktopMode":{"proxy":null},"opencodeConfigFormat":"v1"})",
       R"({"claudeDesktopMode":"proxy","opencodeConfigFormat":"v1"})"},
      {R"({"maxOutputTokens":0})", R"({"maxOutputTokens":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;
}

TEST(ProviderMetaTest, EveryFieldRoundTrips) {
  const std::string written = rewrite(read_fixture("testdata/provider_meta_all_fields.json"));
  EXPECT_GOLDEN_TEXT(written, "testdata/provider_meta_all_fields.golden");
  auto meta = ProviderMeta::from_json_text(written);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->max_output_tokens, 18446744073709551615ull);
  EXPECT_EQ(meta->billing_multiplier, " 1.50 ");
  EXPECT_EQ(meta->codex_chat_reasoning->supported_effort_levels, std::nullopt);
  EXPECT_EQ(meta->opencode_config_format, OpenCodeConfigFormat::V2);
  EXPECT_EQ(meta->custom_endpoints.at("https://a.example").last_used, -5);
}

TEST(ProviderMetaTest, ArrayFormReadsLikeTheObject) {
  // 32 values in declaration order; the two maps take objects, the other fields null or a value.
  std::string arr = "[{},null,\"direct\",{}";
  for (int i = 4; i < 32; ++i) arr += i == 8 ? ",\"2\"" : i == 31 ? ",[[\"m\"]]" : ",null";
  arr += "]";
  auto from_array = ProviderMeta::from_json_text(arr);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().to_string();
  auto from_object =
      ProviderMeta::from_json_text(R"({"claudeDesktopMode":"direct","billingMultiplier":"2","stackModels":[{"model":"m"}]})");
  ASSERT_TRUE(from_object.has_value());
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(from_array->to_json_text(),
            R"({"claudeDesktopMode":"direct","billingMultiplier":"2","stackModels":[{"model":"m"}]})");
}

TEST(ProviderMetaTest, BadInputFailsWithTheReaderError) {
  std::string nulls31 = "[{},null,null,{}", nulls33;
  for (int i = 4; i < 31; ++i) nulls31 += ",null";
  nulls33 = nulls31 + ",null,null]";
  nulls31 += "]";
  struct Case {
    std::string in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"custom_endpoints":null})", "invalid type: null, expected a map"},
      {R"({"claudeDesktopModelRoutes":null})", "invalid type: null, expected a map"},
      {R"({"billingMultiplier":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"billingMultiplier":2})", "invalid type: integer `2`, expected a string"},
      {R"({"isPartner":"false"})", "invalid type: string \"false\", expected a boolean"},
      {R"({"maxOutputTokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"maxOutputTokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"claudeDesktopMode":"Proxy"})", "unknown variant `Proxy`, expected `direct` or `proxy`"},
      {R"({"opencodeConfigFormat":"v3"})", "unknown variant `v3`, expected `v1` or `v2`"},
      {R"({"apiFormat":"a","apiFormat":"a"})", "duplicate field `apiFormat`"},
      {R"({"apiFormat":null,"apiFormat":"a"})", "duplicate field `apiFormat`"},
      {"[]", "invalid length 0, expected struct ProviderMeta with 32 elements"},
      {nulls31, "invalid length 31, expected struct ProviderMeta with 32 elements"},
      {nulls33, "trailing characters"},
      {R"("meta")", "invalid type: string \"meta\", expected struct ProviderMeta"},
      {"null", "invalid type: null, expected struct ProviderMeta"},
      {"{", "EOF while parsing an object"},
      {R"({"apiFormat":"a",})", "trailing comma"},
      {R"({"usage_script":{"enabled":true,"language":"js"}})", "missing field `code`"},
      {R"({"usage_script":{}})", "missing field `enabled`"},
      {R"({"usage_script":{"enabled":"yes","language":"js","code":""}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"usage_script":{"enabled":true,"language":"js","code":"","timeout":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"authBinding":{"source":"Managed_Account"}})",
       "unknown variant `Managed_Account`, expected `provider_config` or `managed_account`"},
      {R"({"authBinding":["managed_account","codex_oauth"]})",
       "invalid length 2, expected struct AuthBinding with 3 elements"},
      {R"({"localProxyRequestOverrides":{"headers":null}})", "invalid type: null, expected a map"},
      {R"({"localProxyRequestOverrides":{"headers":{"a":1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"stackModels":[{"model":"m","oneM":null}]})", "invalid type: null, expected a boolean"},
      {R"({"stackModels":[{"displayName":"d"}]})", "missing field `model`"},
      {R"({"claudeDesktopModelRoutes":{"s":{"supports1m":"yes","model":"m"}}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"claudeDesktopModelRoutes":{"s":["m"]}})",
       "invalid length 1, expected struct ClaudeDesktopModelRoute with 3 elements"},
      {R"({"custom_endpoints":{"u":{"url":"u"}}})", "missing field `addedAt`"},
      {R"({"custom_endpoints":{"u":{"url":"u","addedAt":1.5}}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"custom_endpoints":{"u":{"url":"u","addedAt":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = ProviderMeta::from_json_text(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message, c.message) << c.in;
    EXPECT_TRUE(r.error().has_position()) << c.in;
    // The value reader fails the same way (a value holds each key once, so no duplicates there,
    // and a surplus array element is reported by length).
    auto parsed = fj::parse(c.in);
    if (!parsed || c.message.starts_with("duplicate") ) continue;
    auto v = ProviderMeta::from_json_value(*parsed);
    ASSERT_FALSE(v.has_value()) << c.in;
    if (c.message == "trailing characters") {
      EXPECT_EQ(v.error().message, "invalid length 33, expected fewer elements in array");
    } else {
      EXPECT_EQ(v.error().message, c.message) << c.in;
    }
    EXPECT_FALSE(v.error().has_position());
  }
}

TEST(ProviderMetaTest, ErrorPositionPointsIntoTheText) {
  auto r = ProviderMeta::from_json_text("{\n  \"isPartner\": 1\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `1`, expected a boolean at line 2 column 16");
}

TEST(ProviderMetaTest, NullSourceIsRejected) {
  auto v = fj::parse(R"({"authBinding":{"source":null}})");
  ASSERT_TRUE(v.has_value());
  auto r = ProviderMeta::from_json_value(*v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: null, expected string or map");
  EXPECT_FALSE(ProviderMeta::from_json_text(R"({"authBinding":{"source":null}})").has_value());
  // Positional binding whose first element is null fails too.
  EXPECT_FALSE(ProviderMeta::from_json_text(R"({"authBinding":[null,"codex_oauth","a"]})").has_value());
}

TEST(ProviderMetaTest, SubRecordPositionalForms) {
  auto stack = fj::read_text<ClaudeStackModel>(R"(["m"])");
  ASSERT_TRUE(stack.has_value());
  EXPECT_EQ(*stack, (ClaudeStackModel{.model = "m"}));
  auto stack2 = fj::read_text<ClaudeStackModel>(R"(["m","Shown"])");
  ASSERT_TRUE(stack2.has_value());
  EXPECT_EQ(stack2->display_name, "Shown");
  auto binding = fj::read_text<AuthBinding>(R"(["managed_account",null,"a"])");
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->source, AuthBindingSource::ManagedAccount);
  EXPECT_EQ(binding->account_id, "a");
  EXPECT_FALSE(fj::read_text<CodexChatReasoningConfig>("[null,null,null,null,null]").has_value());
  EXPECT_TRUE(fj::read_text<CodexChatReasoningConfig>("[null,null,null,null,null,null]").has_value());
  EXPECT_FALSE(fj::read_text<LocalProxyRequestOverrides>("[{}]").has_value());
  auto overrides = fj::read_text<LocalProxyRequestOverrides>(R"([{"h":"v"},{"a":1}])");
  ASSERT_TRUE(overrides.has_value());
  EXPECT_EQ(fj::to_compact_text(*overrides), R"({"headers":{"h":"v"},"body":{"a":1}})");
  std::string fifteen = R"([true,"js","c")";
  for (int i = 3; i < 15; ++i) fifteen += ",null";
  EXPECT_TRUE(fj::read_text<UsageScript>(fifteen + "]").has_value());
  EXPECT_FALSE(fj::read_text<UsageScript>(R"([true,"js","c"])").has_value());
}

TEST(ProviderMetaTest, BodyNullIsWrittenAndReadsBackAsNone) {
  LocalProxyRequestOverrides o;
  o.body = boost::json::value(nullptr);
  EXPECT_EQ(fj::to_compact_text(o), R"({"body":null})");
  auto back = fj::read_text<LocalProxyRequestOverrides>(fj::to_compact_text(o));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->body, std::nullopt);
}

TEST(ProviderMetaTest, ManagedAccountIdFor) {
  auto binding = [](std::string_view source, std::optional<std::string> provider, std::optional<std::string> account) {
    return AuthBinding{.source = source == "managed_account" ? AuthBindingSource::ManagedAccount
                                                             : AuthBindingSource::ProviderConfig,
                       .auth_provider = std::move(provider),
                       .account_id = std::move(account)};
  };
  struct Case {
    std::optional<AuthBinding> binding;
    std::optional<std::string> github_account_id;
    std::string_view kind;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "github_copilot", std::nullopt},
      {std::nullopt, "gh", "github_copilot", "gh"},
      {std::nullopt, "gh", "codex_oauth", std::nullopt},
      {binding("provider_config", "github_copilot", "bound"), "gh", "github_copilot", "gh"},
      {binding("managed_account", "github_copilot", std::nullopt), "gh", "github_copilot", std::nullopt},
      {binding("managed_account", "github_copilot", "bound"), "gh", "github_copilot", "bound"},
      {binding("managed_account", "codex_oauth", "c1"), "gh", "codex_oauth", "c1"},
      {binding("managed_account", "codex_oauth", "c1"), "gh", "github_copilot", "gh"},
      {binding("managed_account", "codex_oauth", "c1"), std::nullopt, "xai_oauth", std::nullopt},
      {binding("managed_account", "Codex_OAuth", "c1"), std::nullopt, "codex_oauth", std::nullopt},
      {binding("managed_account", std::nullopt, "c1"), std::nullopt, "codex_oauth", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ProviderMeta meta;
    meta.auth_binding = cases[i].binding;
    meta.github_account_id = cases[i].github_account_id;
    EXPECT_EQ(meta.managed_account_id_for(cases[i].kind), cases[i].expected) << "case " << i;
  }
}

TEST(OpenCodeProviderConfigTest, Reads) {
  struct Case {
    std::string in;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"npm":"@ai-sdk/openai","options":{"baseURL":"https://x","timeout":5,"baseUrl":"y"},"models":{"m":{"limit":{"context":null}}}})", ""},
      {R"({"npm":null})", "invalid type: null, expected a string"},
      {R"({"options":null})", "invalid type: null, expected struct OpenCodeProviderOptions"},
      {R"({"models":null})", "invalid type: null, expected a map"},
      {R"({"options":{"headers":{"a":2}}})", "invalid type: integer `2`, expected a string"},
      {R"({"models":{"m":{"limit":{"context":-1}}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"models":{"m":{"name":null}}})", "invalid type: null, expected a string"},
      {R"({"options":[]})", "invalid type: sequence, expected struct OpenCodeProviderOptions"},
      {R"(["n"])", "invalid length 1, expected struct OpenCodeProviderConfig with 4 elements"},
      {R"(["n",null])", ""},
      {R"({"models":{"m":{"limit":[1]}}})", "invalid length 1, expected struct OpenCodeModelLimit with 2 elements"},
  };
  for (const auto& c : cases) {
    auto v = fj::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    auto r = read_opencode_provider_config(*v);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.in << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.error) << c.in;
    }
  }
  auto v = fj::parse(
      R"({"npm":"p","name":"N","options":{"baseURL":"https://x","timeout":5,"baseUrl":"y"},"models":{"m":{"name":"M","tools":true,"options":{"a":[1]}}}})");
  auto r = read_opencode_provider_config(*v);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->options.base_url, "https://x");
  EXPECT_EQ(fj::value_to_compact_text(r->options.extra), R"({"timeout":5,"baseUrl":"y"})");
  EXPECT_EQ(fj::value_to_compact_text(r->models.at("m").extra), R"({"tools":true})");
  EXPECT_EQ(r->name, "N");
  auto empty = read_opencode_provider_config(*fj::parse("{}"));
  EXPECT_EQ(*empty, OpenCodeProviderConfig{});
}

}  // namespace
}  // namespace vevodaz
