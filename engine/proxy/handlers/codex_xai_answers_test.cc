// Codex through the proxy to xAI-style native Responses upstreams with the installed request
// rewrites and answer services: a GitHub Copilot provider serving a "grok-" model and a provider
// with its own key on xAI's API host. Both hosts are https names, reached through the upstream
// clients seam; the Copilot account is a fake sign-in manager.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/handlers/codex_answers_test_support.h"
#include "engine/proxy/codex_native/sanitizers.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;

// What Codex sends: a namespace tool, a schema xAI refuses, a field it refuses, an agent message,
// a replayed call whose arguments repeat a key, an output without call id, and more tools in the
// history (one of them again under a name already offered).
constexpr std::string_view kCodexRequest = R"({"model":"grok-code-fast-1","stream":STREAM,
"tools":[
 {"type":"function","name":"shell","parameters":{"oneOf":[{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]},{"type":"string"}]}},
 {"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}]},
 {"type":"web_search","external_web_access":false}],
"input":[
 {"type":"message","role":"user","content":[{"type":"input_text","text":"find it"}]},
 {"type":"agent_message","id":"am_1","content":[{"type":"output_text","text":"looking"}]},
 {"type":"function_call","namespace":"mcp","name":"search","call_id":"c1","arguments":"{\"q\":\"a\",\"q\":\"b\"}"},
 {"type":"function_call_output","call_id":"c1","output":"found"},
 {"type":"function_call_output","output":"stray"},
 {"type":"additional_tools","tools":[{"type":"function","name":"shell"},{"type":"function","name":"extra","parameters":{"type":"object","properties":{}}}]}]})";

std::string codex_request(bool stream) {
  std::string text(kCodexRequest);
  text.replace(text.find("STREAM"), 6, stream ? "true" : "false");
  return text;
}

// The flattened and sanitised form of `kCodexRequest` an xAI-style upstream must receive.
constexpr std::string_view kUpstreamTools =
    R"([{"name":"shell","parameters":{"properties":{"cmd":{"type":"string"}},"required":["cmd"],"type":"object"},"type":"function"},)"
    R"({"name":"mcp__search","parameters":{"properties":{"q":{"type":"string"}},"type":"object"},"type":"function"},)"
    R"({"type":"web_search"},)"
    R"({"name":"extra","parameters":{"properties":{},"type":"object"},"type":"function"}])";
constexpr std::string_view kUpstreamInput =
    R"([{"content":[{"text":"find it","type":"input_text"}],"role":"user","type":"message"},)"
    R"({"content":[{"text":"looking","type":"input_text"}],"id":"am_1","role":"user","type":"message"},)"
    R"({"arguments":"{\"q\":\"b\"}","call_id":"c1","name":"mcp__search","type":"function_call"},)"
    R"({"call_id":"c1","output":"found","type":"function_call_output"},)"
    R"({"content":[{"text":"[tool_result without a matching tool_call]\nstray","type":"input_text"}],"role":"user","type":"message"}])";

// The upstream's call under its flattened name, its whole numbers written as floats.
constexpr std::string_view kWholeAnswer =
    R"({"id":"resp_1","object":"response","model":"grok-code-fast-1","status":"completed","output":[)"
    R"({"type":"function_call","id":"fc_1","call_id":"c2","name":"mcp__search","arguments":"{\"q\":\"c\",\"limit\":3.0}"}],)"
    R"("usage":{"input_tokens":7,"output_tokens":2}})";
constexpr std::string_view kStreamAnswer =
    "event: response.output_item.done\n"
    "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
    "\"call_id\":\"c2\",\"name\":\"mcp__search\",\"arguments\":\"{\\\"q\\\":\\\"c\\\",\\\"limit\\\":3.0}\"}}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"status\":\"completed\",\"output\":[{\"type\":"
    "\"function_call\",\"id\":\"fc_1\",\"call_id\":\"c2\",\"name\":\"mcp__search\",\"arguments\":\"{\\\"q\\\":\\\"c\\\","
    "\\\"limit\\\":3.0}\"}],\"usage\":{\"input_tokens\":7,\"output_tokens\":2}}}\n\n";

// How Codex must see the call.
constexpr std::string_view kRestoredCall =
    R"({"type":"function_call","id":"fc_1","call_id":"c2","name":"search","arguments":"{\"q\":\"c\",\"limit\":3}","namespace":"mcp"})";

class CodexXaiAnswersTest : public test::CodexAnswersRouteTest {
 protected:
  void SetUp() override {
    CodexAnswersRouteTest::SetUp();
    seams_.sanitizers = std::make_shared<const providers::CodexNativeSanitizers>();
    seams_.sign_in = std::make_shared<const test::CopilotSignIn>("https://api.githubcopilot.com", "ghu-session");
    seams_.clients = &clients_;
  }

  void save(Provider p) {
    auto saved = db().save_provider(AppType::Codex, p);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    route_to("codex", p.id);
  }
  void add_copilot_provider() {
    Provider p;
    p.id = "copilot";
    p.name = "Copilot";
    p.settings_config = json::object{{"auth", json::object()}, {"base_url", "https://api.githubcopilot.com"}};
    p.meta.emplace();
    p.meta->provider_type = "github_copilot";
    save(std::move(p));
  }
  void add_xai_key_provider() {
    Provider p;
    p.id = "xai";
    p.name = "xAI";
    p.settings_config = json::object{
        {"auth", json::object{{"OPENAI_API_KEY", "xai-key"}}},
        {"config", "model_provider = \"xai\"\n\n[model_providers.xai]\nname = \"xAI\"\n"
                   "base_url = \"https://api.x.ai/v1\"\nwire_api = \"responses\"\n"}};
    p.meta.emplace();
    save(std::move(p));
  }

  // The one request the upstream got: its URL and authorization, and its tools and input as
  // canonical JSON.
  void expect_sanitised_request(std::string_view url, std::string_view authorization) {
    const auto sent = clients_.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, url);
    EXPECT_EQ(sent[0].headers.get("authorization").value_or(""), authorization);
    const json::value body = js(sent[0].body);
    EXPECT_EQ(formats::json::write_compact(body.at("tools")).value(), kUpstreamTools);
    EXPECT_EQ(formats::json::write_compact(body.at("input")).value(), kUpstreamInput);
  }
  void expect_one_usage_row(bool streamed) {
    log_->first_write().wait();
    test::expect_one_usage_row(*log_, 7, 2, streamed);
  }

  test::ScriptedClients clients_;
};

TEST_F(CodexXaiAnswersTest, CopilotGrokModelGetsAFlatSanitisedRequestAndCodexTheRestoredWholeAnswer) {
  add_copilot_provider();
  clients_.chunks = {std::string(kWholeAnswer)};
  auto answer = post(start_signed_in(), codex_request(false));
  ASSERT_EQ(answer.result_int(), 200) << answer.body();

  expect_sanitised_request("https://api.githubcopilot.com/responses", "Bearer ghu-session");
  const json::value response = js(answer.body());
  EXPECT_EQ(formats::json::write_compact(response.at("output").at(0)).value(), kRestoredCall);
  expect_one_usage_row(false);
}

TEST_F(CodexXaiAnswersTest, XaiKeyProviderGetsAFlatSanitisedRequestAndCodexTheRestoredStream) {
  add_xai_key_provider();
  // A chunk border inside an event.
  const std::string stream(kStreamAnswer);
  clients_.content_type = "text/event-stream";
  clients_.chunks = {stream.substr(0, 100), stream.substr(100)};
  auto answer = post(start_signed_in(), codex_request(true));
  ASSERT_EQ(answer.result_int(), 200) << answer.body();

  expect_sanitised_request("https://api.x.ai/v1/responses", "Bearer xai-key");
  const std::vector<json::value> events = test::responses_events_of(answer.body());
  ASSERT_EQ(events.size(), 2u) << answer.body();
  EXPECT_EQ(formats::json::write_compact(events[0].at("item")).value(), kRestoredCall);
  EXPECT_EQ(formats::json::write_compact(events[1].at("response").at("output").at(0)).value(), kRestoredCall);
  expect_one_usage_row(true);
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
