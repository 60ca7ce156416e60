#include "engine/proxy/providers/claude.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::claude {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& value) { return formats::json::write_compact(value).value(); }

Provider make_provider(std::string_view meta, std::string_view settings, std::string id = "p1") {
  Provider provider;
  provider.id = std::move(id);
  provider.name = "Relay";
  provider.settings_config = parse(settings);
  if (!meta.empty()) provider.meta = ProviderMeta::from_json_text(meta).value();
  return provider;
}

// ---------------------------------------------------------------------------------------------
// Format choice

TEST(ClaudeApiFormat, FirstApplicableRuleDecides) {
  struct Case {
    const char* name;
    const char* meta;  // "" for no meta
    const char* settings;
    const char* expected;
  };
  const Case cases[] = {
      {"ChatGPT sign-in beats a declared format", R"({"providerType":"codex_oauth","apiFormat":"openai_chat"})", "{}",
       "openai_responses"},
      {"xAI sign-in", R"({"providerType":"xai_oauth"})", "{}", "openai_responses"},
      {"Copilot sign-in alone", R"({"providerType":"github_copilot"})", "{}", "anthropic"},
      {"meta format", R"({"apiFormat":"gemini_native"})", "{}", "gemini_native"},
      {"meta format in capitals, settings not consulted", R"({"apiFormat":"OpenAI_Chat"})",
       R"({"api_format":"openai_chat"})", "anthropic"},
      {"meta format with a hyphen", R"({"apiFormat":"openai-chat"})", R"({"api_format":"openai_chat"})",
       "anthropic"},
      {"meta anthropic stops the search", R"({"apiFormat":"anthropic"})", R"({"openrouter_compat_mode":true})",
       "anthropic"},
      {"no meta, settings format", "", R"({"api_format":"gemini_native"})", "gemini_native"},
      {"settings responses", "", R"({"api_format":"openai_responses"})", "openai_responses"},
      {"unknown settings text stops the search", "", R"({"api_format":"chat","openrouter_compat_mode":true})",
       "anthropic"},
      {"settings format of another type is ignored", "", R"({"api_format":5,"openrouter_compat_mode":true})",
       "openai_chat"},
      {"settings apiFormat is not read", "", R"({"apiFormat":"openai_chat"})", "anthropic"},
      {"compat text TRUE with blanks", "", R"({"openrouter_compat_mode":"  TRUE \n"})", "openai_chat"},
      {"compat text 1", "", R"({"openrouter_compat_mode":"1"})", "openai_chat"},
      {"compat -1", "", R"({"openrouter_compat_mode":-1})", "openai_chat"},
      {"compat int64 max", "", R"({"openrouter_compat_mode":9223372036854775807})", "openai_chat"},
      {"compat above int64", "", R"({"openrouter_compat_mode":9223372036854775808})", "anthropic"},
      {"compat 0", "", R"({"openrouter_compat_mode":0})", "anthropic"},
      {"compat 1.0", "", R"({"openrouter_compat_mode":1.0})", "anthropic"},
      {"compat yes", "", R"({"openrouter_compat_mode":"yes"})", "anthropic"},
      {"compat null", "", R"({"openrouter_compat_mode":null})", "anthropic"},
      {"compat false", "", R"({"openrouter_compat_mode":false})", "anthropic"},
      {"nothing", "", "{}", "anthropic"},
      {"settings not an object", "", "[1]", "anthropic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_claude_api_format(make_provider(c.meta, c.settings)), c.expected);
  }
}

TEST(ClaudeApiFormat, ExactlyThreeFormatsNeedATransform) {
  const std::pair<const char*, bool> cases[] = {
      {"openai_chat", true},   {"gemini_native", true}, {"openai_responses", true}, {"anthropic", false},
      {"OPENAI_CHAT", false},  {"openai_chat ", false}, {"", false},
  };
  for (const auto& [format, expected] : cases) {
    SCOPED_TRACE(format);
    EXPECT_EQ(claude_api_format_needs_transform(format), expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatch through a recording set of translators

// Records every translator call with its arguments; each step leaves a mark so the test can see
// what ran after what. The translations return `output` (or `failure`).
class RecordingTranslations final : public ClaudeTranslations {
 public:
  json::value output = json::object{};
  std::optional<ProxyError> failure;
  mutable std::vector<std::string> calls;
  mutable std::optional<json::value> received;

  std::expected<json::value, ProxyError> anthropic_to_openai_with_reasoning_content(
      json::value body, bool with_reasoning_content) const override {
    calls.push_back(fmt::format("chat(reasoning_content={})", with_reasoning_content));
    return answer(std::move(body));
  }
  void inject_openai_stream_include_usage(json::value& chat_body) const override {
    calls.push_back("include_usage");
    chat_body.as_object()["reasoning_effort"] = "set-by-include-usage";
  }
  void demote_mid_conversation_system_messages(json::value& chat_body) const override {
    calls.push_back("demote");
    chat_body.as_object()["reasoning_effort"] = "set-by-demote";
  }
  std::expected<json::value, ProxyError> anthropic_to_responses(json::value body,
                                                                const std::optional<std::string>& prompt_cache_key,
                                                                bool codex_oauth, bool fast_mode) const override {
    calls.push_back(fmt::format("responses(key={}, codex_oauth={}, fast={})",
                                prompt_cache_key ? "'" + *prompt_cache_key + "'" : std::string("none"), codex_oauth,
                                fast_mode));
    return answer(std::move(body));
  }
  bool rewrite_xai_hosted_web_search_tool_choice(json::value& responses_body) const override {
    calls.push_back("xai_rewrite");
    responses_body.as_object()["reasoning"] = json::object{{"effort", "set-by-rewrite"}};
    return true;
  }
  std::expected<json::value, ProxyError> anthropic_to_gemini_with_shadow(
      json::value body, GeminiShadowStore* shadow_store, std::string_view provider_id,
      const std::optional<std::string>& session_id) const override {
    calls.push_back(fmt::format("gemini(store={}, provider={}, session={})", shadow_store != nullptr ? "yes" : "none",
                                provider_id, session_id ? "'" + *session_id + "'" : std::string("none")));
    return answer(std::move(body));
  }

 private:
  std::expected<json::value, ProxyError> answer(json::value body) const {
    received = std::move(body);
    if (failure) return std::unexpected(*failure);
    return output;
  }
};

struct Dispatched {
  std::vector<std::string> calls;
  std::string body;  // compact, or "error: <text>"
};

Dispatched dispatch(const Provider& provider, std::string_view format, std::string_view request,
                    const std::optional<std::string>& session, std::string_view output,
                    GeminiShadowStore* store = nullptr) {
  RecordingTranslations fake;
  fake.output = parse(output);
  auto result = transform_claude_request_for_api_format(parse(request), provider, format, session, store, fake);
  Dispatched out{fake.calls, {}};
  out.body = result ? compact(*result) : "error: " + result.error().text();
  return out;
}

using Calls = std::vector<std::string>;

TEST(ClaudeDispatch, ChatStepsInOrderWithThePlanLast) {
  // Each case: provider, request, translated body; the calls and the final body (exact bytes;
  // a removal moves the object's last member into the gap).
  struct Case {
    const char* name;
    const char* meta;
    const char* settings;
    const char* request;
    const char* translated;
    Calls calls;
    const char* expected;
  };
  const Case cases[] = {
      {"session id never becomes a Chat cache key; plan omits for a non-reasoning model", "",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/v1"}})", R"({"model":"gpt-4o","stop_sequences":["x"]})",
       R"({"model":"gpt-4o","stop":["x"]})", Calls{"chat(reasoning_content=false)", "include_usage"},
       R"({"model":"gpt-4o","stop":["x"]})"},
      {"explicit cache key replaces the translator's", R"({"promptCacheKey":"team-key"})",
       R"({"base_url":"https://relay.example"})", R"({"model":"o3"})",
       R"({"model":"o3","prompt_cache_key":"old","reasoning_effort":"high"})",
       Calls{"chat(reasoning_content=false)", "include_usage"},
       R"({"model":"o3","prompt_cache_key":"team-key","reasoning_effort":"set-by-include-usage"})"},
      {"explicit cache key inserted", R"({"promptCacheKey":"k"})", R"({"base_url":"https://relay.example"})",
       R"({"model":"o3"})", R"({"model":"o3"})", Calls{"chat(reasoning_content=false)", "include_usage"},
       R"({"model":"o3","prompt_cache_key":"k","reasoning_effort":"set-by-include-usage"})"},
      {"Copilot with a Gemini model in capitals: stop removed, demoted, effort left to the translator",
       R"({"providerType":"github_copilot"})", "{}", R"({"model":"claude"})",
       R"({"model":"GEMINI-2.5-Pro","stop":["x"],"n":1})",
       Calls{"chat(reasoning_content=false)", "include_usage", "demote"},
       R"({"model":"GEMINI-2.5-Pro","reasoning_effort":"set-by-demote","n":1})"},
      {"Copilot by its base URL host: stop removed, no demotion for other models", "",
       R"({"baseUrl":"https://api.githubcopilot.com"})", R"({"model":"gpt-5"})",
       R"({"model":"gpt-4.1","stop":["x"],"n":1})", Calls{"chat(reasoning_content=false)", "include_usage"},
       R"({"model":"gpt-4.1","reasoning_effort":"set-by-include-usage","n":1})"},
      {"the same Gemini request for another provider keeps stop", "", R"({"base_url":"https://relay.example"})",
       R"({"model":"gpt-5"})", R"({"model":"gemini-2.5-pro","stop":["x"]})",
       Calls{"chat(reasoning_content=false)", "include_usage"},
       R"({"model":"gemini-2.5-pro","stop":["x"],"reasoning_effort":"set-by-include-usage"})"},
      {"Copilot domain only in the base URL's path is not Copilot", "",
       R"({"baseUrl":"https://relay.example/api.githubcopilot.com","base_url":"https://relay.example"})",
       R"({"model":"gpt-5"})", R"({"model":"gemini-pro","stop":["x"]})",
       Calls{"chat(reasoning_content=false)", "include_usage"},
       R"({"model":"gemini-pro","stop":["x"],"reasoning_effort":"set-by-include-usage"})"},
      {"override off removes what every earlier step wrote", R"({"claudeReasoningEffort":"off"})",
       R"({"base_url":"https://relay.example"})", R"({"model":"gpt-5"})", R"({"model":"gpt-5","reasoning_effort":"low"})",
       Calls{"chat(reasoning_content=false)", "include_usage"}, R"({"model":"gpt-5"})"},
      {"override passthrough sends the requested effort last", R"({"claudeReasoningEffort":" passthrough "})",
       R"({"base_url":"https://relay.example"})",
       R"({"model":"gpt-5","thinking":{"type":"enabled","budget_tokens":5000}})", R"({"model":"gpt-5"})",
       Calls{"chat(reasoning_content=false)", "include_usage"}, R"({"model":"gpt-5","reasoning_effort":"medium"})"},
      {"reasoning vendor model", "", R"({"base_url":"https://relay.example"})", R"({"model":"DeepSeek-V3"})", "{}",
       Calls{"chat(reasoning_content=true)", "include_usage"}, R"({})"},
      {"Mistral API wins over a reasoning vendor model", "", R"({"base_url":"https://API.mistral.ai/v1"})",
       R"({"model":"deepseek-chat"})", "{}", Calls{"chat(reasoning_content=false)", "include_usage"}, R"({})"},
      {"reasoning vendor named by a later base-URL setting", "",
       R"({"env":{"ANTHROPIC_BASE_URL":7},"base_url":"https://relay.example","apiEndpoint":"https://api.xiaomimimo.com"})",
       R"({"model":"m"})", "{}", Calls{"chat(reasoning_content=true)", "include_usage"}, R"({})"},
      {"no base URL: the Mistral test is skipped, the plan still runs", "", "{}", R"({"model":"llama-3"})",
       R"({"reasoning_effort":"high"})", Calls{"chat(reasoning_content=false)", "include_usage"}, R"({})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dispatched out = dispatch(make_provider(c.meta, c.settings), "openai_chat", c.request, "session-1", c.translated);
    EXPECT_EQ(out.calls, c.calls);
    EXPECT_EQ(out.body, c.expected);
  }
}

TEST(ClaudeDispatch, ResponsesCacheKeySources) {
  struct Case {
    const char* name;
    const char* meta;
    const char* settings;
    const char* request;
    std::optional<std::string> session;
    const char* call;
    const char* log;
  };
  const Case cases[] = {
      {"explicit key", R"({"promptCacheKey":"team"})", "{}", "{}", "s1", "responses(key='team', codex_oauth=false, fast=false)",
       "source=explicit, provider=p1, codex_oauth=false, has_key=true"},
      {"trimmed session", "", "{}", "{}", "  s1 \t", "responses(key='s1', codex_oauth=false, fast=false)",
       "source=session, provider=p1, codex_oauth=false, has_key=true"},
      {"blank session counts as none", "", "{}", "{}", "   ", "responses(key=none, codex_oauth=false, fast=false)",
       "source=none, provider=p1, codex_oauth=false, has_key=false"},
      {"no session", "", "{}", "{}", std::nullopt, "responses(key=none, codex_oauth=false, fast=false)",
       "source=none, provider=p1, codex_oauth=false, has_key=false"},
      {"ChatGPT sign-in with fast mode", R"({"providerType":"codex_oauth","codexFastMode":true})", "{}", "{}", "s",
       "responses(key='s', codex_oauth=true, fast=true)", "source=session, provider=p1, codex_oauth=true, has_key=true"},
      {"fast mode false", R"({"codexFastMode":false})", "{}", "{}", std::nullopt,
       "responses(key=none, codex_oauth=false, fast=false)", "source=none, provider=p1, codex_oauth=false, has_key=false"},
      {"Copilot ignores the argument; empty metadata session and no session in user_id",
       R"({"providerType":"github_copilot"})", "{}",
       R"({"metadata":{"user_id":"user_abc_account","session_id":""}})", "s1",
       "responses(key=none, codex_oauth=false, fast=false)", "source=none, provider=p1, codex_oauth=false, has_key=false"},
      {"Copilot session from user_id", R"({"providerType":"github_copilot"})", "{}",
       R"({"metadata":{"user_id":"user_abc_session_0f7c","session_id":"other"}})", "s1",
       "responses(key='0f7c', codex_oauth=false, fast=false)",
       "source=session, provider=p1, codex_oauth=false, has_key=true"},
      {"Copilot domain only in the query: not Copilot, the argument counts", "",
       R"({"baseUrl":"https://relay.example/v1?via=api.githubcopilot.com"})",
       R"({"metadata":{"session_id":"from-body"}})", "arg", "responses(key='arg', codex_oauth=false, fast=false)",
       "source=session, provider=p1, codex_oauth=false, has_key=true"},
      {"Copilot metadata session_id untrimmed", "", R"({"baseUrl":"https://api.githubcopilot.com/"})",
       R"({"metadata":{"user_id":5,"session_id":" x "}})", std::nullopt,
       "responses(key=' x ', codex_oauth=false, fast=false)",
       "source=session, provider=p1, codex_oauth=false, has_key=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const Dispatched out = dispatch(make_provider(c.meta, c.settings), "openai_responses", c.request, c.session, "{}");
    ASSERT_FALSE(out.calls.empty());
    EXPECT_EQ(out.calls.front(), c.call);
    EXPECT_EQ(logs.count("proxy::providers::claude", spdlog::level::debug,
                         std::string("[Cache] OpenAI Responses prompt_cache_key ") + c.log),
              1);
  }
}

TEST(ClaudeDispatch, ResponsesXaiStepsAndIncludeForms) {
  struct Case {
    const char* name;
    const char* meta;
    const char* settings;
    const char* translated;
    Calls calls;
    const char* expected;
  };
  const Calls translate_only{"responses(key=none, codex_oauth=false, fast=false)"};
  const Calls with_rewrite{"responses(key=none, codex_oauth=false, fast=false)", "xai_rewrite"};
  const Case cases[] = {
      {"xAI sign-in: include appended after the existing items", R"({"providerType":"xai_oauth"})", "{}",
       R"({"include":["a"]})", with_rewrite,
       R"({"include":["a","reasoning.encrypted_content"],"reasoning":{"effort":"set-by-rewrite"}})"},
      {"xAI sign-in: already listed keeps its length", R"({"providerType":"xai_oauth"})", "{}",
       R"({"include":["reasoning.encrypted_content","b"]})", with_rewrite,
       R"({"include":["reasoning.encrypted_content","b"],"reasoning":{"effort":"set-by-rewrite"}})"},
      {"xAI sign-in: a string include becomes the list", R"({"providerType":"xai_oauth"})", "{}",
       R"({"include":"reasoning.encrypted_content","x":1})", with_rewrite,
       R"({"include":["reasoning.encrypted_content"],"x":1,"reasoning":{"effort":"set-by-rewrite"}})"},
      {"xAI sign-in: missing include", R"({"providerType":"xai_oauth"})", "{}", R"({"x":1})", with_rewrite,
       R"({"x":1,"reasoning":{"effort":"set-by-rewrite"},"include":["reasoning.encrypted_content"]})"},
      {"xAI host in capitals: rewrite, no include", "", R"({"base_url":"https://API.X.AI/v1"})", R"({"x":1})",
       with_rewrite, R"({"x":1,"reasoning":{"effort":"set-by-rewrite"}})"},
      {"xAI subdomain named by a later setting", "",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example"},"apiEndpoint":"https://eu.api.x.ai"})", R"({"x":1})",
       with_rewrite, R"({"x":1,"reasoning":{"effort":"set-by-rewrite"}})"},
      {"xAI host only in the path", "", R"({"base_url":"https://relay.example/api.x.ai"})", R"({"x":1})",
       translate_only, R"({"x":1})"},
      {"a host ending in the xAI host's text", "", R"({"base_url":"https://notapi.x.ai.example"})", R"({"x":1})",
       translate_only, R"({"x":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A model that takes an effort, so the plan keeps what the steps wrote.
    const Dispatched out = dispatch(make_provider(c.meta, c.settings), "openai_responses",
                                    R"({"model":"grok-4.20"})", std::nullopt, c.translated);
    EXPECT_EQ(out.calls, c.calls);
    EXPECT_EQ(out.body, c.expected);
  }
}

TEST(ClaudeDispatch, ResponsesPlanAppliedAfterTheRewrite) {
  // Override "off" removes the effort the rewrite wrote, and "reasoning" with it.
  const Dispatched off = dispatch(make_provider(R"({"providerType":"xai_oauth","claudeReasoningEffort":"off"})", "{}"),
                                  "openai_responses", R"({"model":"grok-4"})", std::nullopt, R"({"include":[]})");
  EXPECT_EQ(off.body, R"({"include":["reasoning.encrypted_content"]})");
  // Override "passthrough" replaces it with the requested effort.
  const Dispatched sent =
      dispatch(make_provider(R"({"providerType":"xai_oauth","claudeReasoningEffort":"passthrough"})", "{}"),
               "openai_responses", R"({"model":"grok-4","thinking":{"type":"adaptive"}})", std::nullopt, R"({})");
  EXPECT_EQ(sent.body, R"({"reasoning":{"effort":"xhigh"},"include":["reasoning.encrypted_content"]})");
}

TEST(ClaudeDispatch, GeminiGetsTheSessionAsGivenAndNothingElse) {
  RecordingTranslations fake;
  fake.output = parse(R"({"contents":[],"reasoning_effort":"high"})");
  // Any non-null address will do: the dispatcher only passes the store along.
  auto* store = reinterpret_cast<GeminiShadowStore*>(&fake);
  const Provider provider = make_provider(R"({"providerType":"github_copilot","claudeReasoningEffort":"off"})", "{}", "gem");
  auto out = transform_claude_request_for_api_format(parse(R"({"metadata":{"session_id":"meta"}})"), provider,
                                                     "gemini_native", "  s 1 ", store, fake);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(compact(*out), R"({"contents":[],"reasoning_effort":"high"})");
  EXPECT_EQ(fake.calls, Calls{"gemini(store=yes, provider=gem, session='  s 1 ')"});
  EXPECT_EQ(compact(*fake.received), R"({"metadata":{"session_id":"meta"}})");

  const Dispatched none = dispatch(provider, "gemini_native", "{}", std::nullopt, "{}");
  EXPECT_EQ(none.calls, Calls{"gemini(store=none, provider=gem, session=none)"});
}

TEST(ClaudeDispatch, TranslatorErrorsPassUnchangedAndStopTheSteps) {
  const Provider provider = make_provider(R"({"providerType":"xai_oauth"})", "{}");
  for (std::string_view format : {"openai_chat", "openai_responses", "gemini_native"}) {
    SCOPED_TRACE(format);
    RecordingTranslations fake;
    fake.failure = ProxyError::transform("web_search: unsupported option");
    auto out = transform_claude_request_for_api_format(parse("{}"), provider, format, std::nullopt, nullptr, fake);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ProxyError::Kind::TransformError);
    EXPECT_EQ(out.error().text(), "web_search: unsupported option");
    EXPECT_EQ(fake.calls.size(), 1U);
  }
}

TEST(ClaudeDispatch, OtherFormatsReturnTheBodyUntouched) {
  const Provider provider = make_provider(R"({"claudeReasoningEffort":"off","promptCacheKey":"k"})", "{}");
  for (std::string_view format : {"anthropic", "OPENAI_CHAT", ""}) {
    SCOPED_TRACE(format);
    const Dispatched out =
        dispatch(provider, format, R"({"model":"gpt-4o","reasoning_effort":"high","stop":["x"]})", "s", "{}");
    EXPECT_TRUE(out.calls.empty());
    EXPECT_EQ(out.body, R"({"model":"gpt-4o","reasoning_effort":"high","stop":["x"]})");
  }
}

TEST(ClaudeDispatch, PlanIsComputedOnTheRequestAsReceived) {
  // The translator sees the request unchanged; the plan judged its thinking, not the output's.
  RecordingTranslations fake;
  fake.output = parse(R"({"model":"gpt-5"})");
  const Provider provider = make_provider(R"({"claudeReasoningEffort":"passthrough"})", "{}");
  const char* request = R"({"model":"gpt-5","thinking":{"type":"enabled","budget_tokens":100},"output_config":{"effort":"max"}})";
  auto out = transform_claude_request_for_api_format(parse(request), provider, "openai_chat", std::nullopt, nullptr, fake);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(compact(*fake.received), request);
  EXPECT_EQ(compact(*out), R"({"model":"gpt-5","reasoning_effort":"max"})");
}

// ---------------------------------------------------------------------------------------------
// The default translators

TEST(ClaudeDispatch, DefaultsTranslateChatAndResponsesAndRefuseTheOthers) {
  const Provider provider = make_provider(R"({"promptCacheKey":"k"})", R"({"base_url":"https://relay.example"})");
  auto chat = transform_claude_request_for_api_format(
      parse(R"({"model":"gpt-4o","max_tokens":64,"stream":true,"thinking":{"type":"enabled","budget_tokens":2000},)"
            R"("messages":[{"role":"user","content":"hi"}]})"),
      provider, "openai_chat", "s", nullptr);
  ASSERT_TRUE(chat.has_value()) << chat.error().text();
  // gpt-4o takes no effort: whatever the translation derived from "thinking" is removed.
  EXPECT_EQ(compact(*chat),
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"max_tokens":64,"stream":true,)"
            R"("prompt_cache_key":"k","stream_options":{"include_usage":true}})");

  auto responses = transform_claude_request_for_api_format(
      parse(R"({"model":"gpt-4o","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})"), provider,
      "openai_responses", "s", nullptr);
  ASSERT_TRUE(responses.has_value()) << responses.error().text();
  EXPECT_EQ(compact(*responses),
            R"({"model":"gpt-4o","input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
            R"("max_output_tokens":64,"prompt_cache_key":"k"})");

  for (std::string_view format : {"gemini_native"}) {
    SCOPED_TRACE(format);
    auto refused = transform_claude_request_for_api_format(parse("{}"), provider, format, "s", nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ProxyError::Kind::TransformError);
    EXPECT_EQ(refused.error().text(), fmt::format("{} translation is not available", format));
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::claude
