#include "engine/proxy/forwarder/copilot.h"

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace bj = boost::json;

bj::value json_value(std::string_view text) { return formats::json::parse(text).value(); }

// What the Copilot sign-in manager supplies with its token.
HeaderPairs copilot_defaults() {
  return {{"authorization", "Bearer copilot"}, {"x-initiator", "user"}, {"x-request-id", "default-rid"},
          {"x-agent-task-id", "default-rid"},  {"x-interaction-type", "conversation-panel"},
          {"editor-version", "vscode/1.99"}};
}

TEST(CopilotContextHeaders, OverridesTheDefaults) {
  struct Case {
    const char* name;
    CopilotRequestContext context;
    bool classification;
    HeaderPairs expected;
  };
  const Case cases[] = {
      {"classification off keeps the default initiator",
       {.initiator = "agent"},
       false,
       copilot_defaults()},
      {"classification on sets it",
       {.initiator = "agent"},
       true,
       {{"authorization", "Bearer copilot"}, {"x-initiator", "agent"}, {"x-request-id", "default-rid"},
        {"x-agent-task-id", "default-rid"}, {"x-interaction-type", "conversation-panel"},
        {"editor-version", "vscode/1.99"}}},
      {"a request id replaces both ids; an interaction id is appended; a sub-agent is marked",
       {.request_id = "rid-1", .interaction_id = "iid-1", .initiator = "agent", .is_subagent = true},
       true,
       {{"authorization", "Bearer copilot"}, {"x-initiator", "agent"}, {"x-request-id", "rid-1"},
        {"x-agent-task-id", "rid-1"}, {"x-interaction-type", "conversation-subagent"},
        {"editor-version", "vscode/1.99"}, {"x-interaction-id", "iid-1"}}},
  };
  for (const auto& c : cases) {
    HeaderPairs headers = copilot_defaults();
    ASSERT_TRUE(c.context.apply_headers(headers, c.classification)) << c.name;
    EXPECT_EQ(headers, c.expected) << c.name;
  }
}

TEST(CopilotContextHeaders, InvalidIdsChangeNothing) {
  struct Case {
    CopilotRequestContext context;
    const char* error;
  };
  const Case cases[] = {
      {{.request_id = "a\nb", .interaction_id = "ok", .initiator = "agent"}, "Invalid Copilot request ID"},
      {{.request_id = "ok", .interaction_id = "x\x7f", .initiator = "agent"}, "Invalid Copilot interaction ID"},
  };
  for (const auto& c : cases) {
    HeaderPairs headers = copilot_defaults();
    auto result = c.context.apply_headers(headers, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), std::string("配置错误: ") + c.error);
    EXPECT_EQ(headers, copilot_defaults());
  }
}

TEST(CopilotContextHeaders, SubagentIsLogged) {
  testing::LogCapture logs;
  HeaderPairs headers = copilot_defaults();
  ASSERT_TRUE((CopilotRequestContext{.is_subagent = true}).apply_headers(headers, false));
  EXPECT_EQ(logs.count("proxy::forwarder::copilot", spdlog::level::info,
                       "[Copilot] 子代理请求: x-initiator=agent, x-interaction-type=conversation-subagent"),
            1);
}

TEST(CodexCopilotContext, InitiatorFromTheLastClassifiedItem) {
  struct Case {
    const char* name;
    const char* body;
    const char* initiator;
  };
  const Case cases[] = {
      {"ends with a tool output", R"({"input":[{"role":"user","content":"go"},{"type":"function_call","call_id":"c"},{"type":"function_call_output","call_id":"c"}]})",
       "agent"},
      {"assistant last: scans back to the user", R"({"input":[{"type":"function_call_output"},{"role":"user","content":"x"},{"type":"message","role":"assistant"},{"type":"reasoning"}]})",
       "user"},
      {"nothing classifiable", R"({"input":[{"role":"assistant"},{"role":"developer"},{"type":"custom_tool_call"}]})",
       "user"},
      {"a string input", R"({"input":"hello"})", "user"},
      {"an object input", R"({"input":{"type":"tool_search_output"}})", "agent"},
      {"a custom tool output", R"({"input":[{"type":"custom_tool_call_output"}]})", "agent"},
      {"an untyped item", R"({"input":[{"type":"function_call_output"},{"content":"x"}]})", "user"},
  };
  const CopilotContextOptions options{.optimizer_enabled = true, .session_id = "s", .session_id_client_provided = false};
  for (const auto& c : cases) {
    auto context = codex_copilot_request_context(options, true, json_value(c.body), CopilotClassifier::standard());
    ASSERT_TRUE(context.has_value()) << c.name;
    EXPECT_EQ(context->initiator, c.initiator) << c.name;
    EXPECT_EQ(context->request_id, std::nullopt);
    EXPECT_FALSE(context->is_subagent || context->is_warmup || context->is_compact);
  }
}

TEST(CodexCopilotContext, InteractionIdOnlyForClientSessions) {
  const bj::value body = json_value(R"({"input":[]})");
  CopilotContextOptions options{.optimizer_enabled = true, .session_id = "sess-1", .session_id_client_provided = false};
  auto generated = codex_copilot_request_context(options, true, body, CopilotClassifier::standard());
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->interaction_id, std::nullopt);
  HeaderPairs headers = copilot_defaults();
  ASSERT_TRUE(generated->apply_headers(headers, true));
  for (const auto& [name, value] : headers) EXPECT_NE(name, "x-interaction-id");

  options.session_id_client_provided = true;
  auto client = codex_copilot_request_context(options, true, body, CopilotClassifier::standard());
  ASSERT_TRUE(client && client->interaction_id);
  EXPECT_EQ(client->interaction_id, CopilotClassifier::standard().deterministic_interaction_id("sess-1"));

  EXPECT_EQ(codex_copilot_request_context(options, false, body, CopilotClassifier::standard()), std::nullopt);
  options.optimizer_enabled = false;
  EXPECT_EQ(codex_copilot_request_context(options, true, body, CopilotClassifier::standard()), std::nullopt);
}

TEST(DeterministicInteractionId, Sha256ShapedAsUuidV4) {
  const auto& classifier = CopilotClassifier::standard();
  EXPECT_EQ(classifier.deterministic_interaction_id(""), std::nullopt);
  // Expected value computed independently from the digest bytes.
  std::string input = "interaction:abc";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  d[6] = static_cast<unsigned char>((d[6] & 0x0f) | 0x40);
  d[8] = static_cast<unsigned char>((d[8] & 0x3f) | 0x80);
  char expected[37];
  std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0],
                d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  auto id = classifier.deterministic_interaction_id("abc");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, expected);
  EXPECT_EQ((*id)[14], '4');
  EXPECT_EQ(id, classifier.deterministic_interaction_id("abc"));
  EXPECT_NE(id, classifier.deterministic_interaction_id("abd"));
}

TEST(CopilotApiFormat, VendorThenEndpoints) {
  struct Case {
    std::optional<std::string_view> vendor;
    std::vector<std::string> endpoints;
    std::string_view expected;
  };
  const Case cases[] = {
      {"OpenAI", {"/chat/completions"}, "openai_responses"},
      {"Anthropic", {"/v1/messages/", "/chat/completions"}, "anthropic"},
      {"anthropic", {"/chat/completions"}, "openai_chat"},
      {"Anthropic", {"/v1/Messages"}, "openai_chat"},
      {std::nullopt, {"/responses"}, "openai_responses"},
      {"google", {"/V1/Responses/?x=1"}, "openai_responses"},
      {std::nullopt, {"/responses", "/chat/completions"}, "openai_chat"},
      {std::nullopt, {}, "openai_chat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copilot_api_format_for_model(c.vendor, c.endpoints), c.expected) << c.vendor.value_or("-");
  }
}

TEST(CodexCopilotModel, PutsTheModelAndReportsTheEndpoint) {
  bj::value body = json_value(R"({"model":"gpt-5","input":[]})");
  auto target = apply_codex_copilot_model(
      body, CopilotModelResolution{.model_id = "gpt-5-copilot", .endpoint = "/responses", .is_chat_completions = false},
      CopilotTransport::Either);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (std::pair<std::string, bool>{"/responses", false}));
  EXPECT_EQ(formats::json::write_compact(body).value(), R"({"model":"gpt-5-copilot","input":[]})");

  bj::value no_model = json_value(R"({"input":[]})");
  ASSERT_TRUE(apply_codex_copilot_model(
      no_model, CopilotModelResolution{.model_id = "m", .endpoint = "/chat/completions", .is_chat_completions = true},
      CopilotTransport::ChatCompletions));
  EXPECT_EQ(formats::json::write_compact(no_model).value(), R"({"input":[],"model":"m"})");
}

TEST(CodexCopilotModel, Errors) {
  struct Case {
    const char* body;
    std::optional<CopilotModelResolution> resolution;
    CopilotTransport transport;
    const char* error;
  };
  const Case cases[] = {
      {R"({"model":"gpt-9"})", std::nullopt, CopilotTransport::Either,
       "GitHub Copilot model gpt-9 is unavailable for a Responses or Chat Completions endpoint in this provider's "
       "catalogue"},
      {R"({"model":7})", std::nullopt, CopilotTransport::Responses,
       "GitHub Copilot model <missing> is unavailable for the requested Responses endpoint "
       "(codexCopilotApiFormat=openai_responses) in this provider's catalogue"},
      {R"({"model":"gpt-5"})", CopilotModelResolution{.model_id = "gpt-5-cp"}, CopilotTransport::ChatCompletions,
       "GitHub Copilot model gpt-5-cp does not advertise the requested Chat Completions endpoint "
       "(codexCopilotApiFormat=openai_chat)"},
  };
  for (const auto& c : cases) {
    bj::value body = json_value(c.body);
    auto result = apply_codex_copilot_model(body, c.resolution, c.transport);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ProxyError::Kind::ConfigError);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(body, json_value(c.body));
  }
  EXPECT_EQ(copilot_transport_from_option("openai_chat"), CopilotTransport::ChatCompletions);
  EXPECT_EQ(copilot_transport_from_option("openai_responses"), CopilotTransport::Responses);
  EXPECT_EQ(copilot_transport_from_option("anthropic"), CopilotTransport::Either);
  EXPECT_EQ(copilot_transport_from_option(std::nullopt), CopilotTransport::Either);
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
