// Codex through the proxy to upstreams that speak Responses themselves, with the real request
// rewrites and answer filters installed: a compaction turn through a key provider (refused once
// for its "tool_choice"), a GitHub Copilot "grok-" provider whose stream names items unsteadily,
// and the official provider, whose answer is relayed as received.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/codex_native/sanitizers.h"
#include "engine/proxy/handlers/codex_answers_test_support.h"
#include "testing/fake_http_server.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using providers::codex_compaction::own_compaction_summary;
using providers::codex_compaction::user_message_item;
using testing::FakeHttpServer;

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

class CodexNativeAnswersTest : public test::CodexAnswersRouteTest {
 protected:
  void SetUp() override {
    CodexAnswersRouteTest::SetUp();
    seams_.sanitizers = std::make_shared<const providers::CodexNativeSanitizers>();
  }
};

// The blocks of an event-stream body, each without its blank line.
std::vector<std::string> blocks_of(const std::string& body) {
  std::vector<std::string> blocks;
  std::size_t from = 0;
  for (std::size_t at = body.find("\n\n"); at != std::string::npos; at = body.find("\n\n", from)) {
    blocks.push_back(body.substr(from, at - from));
    from = at + 2;
  }
  EXPECT_EQ(from, body.size()) << "the body ends with a whole block";
  return blocks;
}

constexpr std::string_view kSummaryMessageDone =
    "event: response.output_item.done\n"
    "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"id\":\"msg_1\",\"type\":\"message\","
    "\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"Parser done; tests next.\"}]}}";
constexpr std::string_view kSummaryCompleted =
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_3\",\"model\":\"gpt-5\",\"status\":"
    "\"completed\",\"output\":[{\"id\":\"msg_1\",\"type\":\"message\"}],\"usage\":{\"input_tokens\":40,"
    "\"output_tokens\":6}}}";

// The compaction turn reaches the upstream as the prompt with "tool_choice" "none"; refused for
// it, once more without; Codex receives the upstream's events, our own compaction item, then the
// completed response listing it last; the next turn replays the item as its summary.
TEST_F(CodexNativeAnswersTest, ACompactionTurnThroughANativeUpstreamEndsWithOurOwnItem) {
  FakeHttpServer upstream([](const FakeHttpServer::Request& r) {
    if (r.body.find("\"tool_choice\"") != std::string::npos) {
      return FakeHttpServer::Response{
          400, {{"Content-Type", "application/json"}},
          R"({"error":{"message":"tool_choice is not supported here","type":"invalid_request_error"}})"};
    }
    return FakeHttpServer::Response{200,
                                    {{"Content-Type", "text/event-stream"}},
                                    std::string(kSummaryMessageDone) + "\n\n" + std::string(kSummaryCompleted) + "\n\n"};
  });
  add_codex_provider("native", "sk-native", "openai_responses", upstream.base_url() + "/v1");
  const std::uint16_t port = start();
  const std::string turn =
      R"({"model":"gpt-5","stream":true,"tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}],)"
      R"("tool_choice":"auto","input":[{"role":"user","content":"hi"},{"type":"compaction_trigger"}]})";

  auto answer = post(port, turn);
  ASSERT_EQ(answer.result_int(), 200);
  ASSERT_EQ(upstream.requests().size(), 2u);
  const json::value first = js(upstream.requests()[0].body);
  EXPECT_EQ(first.at("tool_choice"), "none");
  EXPECT_EQ(first.at("input").at(1), user_message_item(providers::codex_compaction::kCompactionPrompt));
  EXPECT_EQ(first.at("tools").as_array().size(), 1u);
  const json::value retried = js(upstream.requests()[1].body);
  EXPECT_FALSE(retried.as_object().contains("tool_choice"));
  EXPECT_EQ(retried.at("input"), first.at("input"));

  const std::vector<std::string> blocks = blocks_of(answer.body());
  ASSERT_EQ(blocks.size(), 3u) << answer.body();
  EXPECT_EQ(blocks[0], kSummaryMessageDone) << "the upstream's own events pass as received";
  ASSERT_TRUE(blocks[1].starts_with("event: response.output_item.done\ndata: ")) << blocks[1];
  const json::value item_done = js(std::string_view(blocks[1]).substr(blocks[1].find("data: ") + 6));
  EXPECT_EQ(item_done.at("output_index"), 1);
  const json::value item = item_done.at("item");
  EXPECT_EQ(own_compaction_summary(item), "Parser done; tests next.");
  ASSERT_TRUE(blocks[2].starts_with("event: response.completed\ndata: ")) << blocks[2];
  const json::value completed = js(std::string_view(blocks[2]).substr(blocks[2].find("data: ") + 6));
  EXPECT_EQ(completed.at("response").at("output").as_array().back(), item);
  EXPECT_EQ(completed.at("response").at("id"), "resp_3");
  log_->first_write().wait();
  const auto rows = log_->usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 40u);
  EXPECT_TRUE(rows[0].is_streaming);

  // The next turn carries the item back: the upstream reads the summary behind the handoff preface.
  json::object next{{"model", "gpt-5"},
                    {"stream", true},
                    {"input", json::array{item, json::object{{"role", "user"}, {"content", "go on"}}}}};
  ASSERT_EQ(post(port, compact(next)).result_int(), 200);
  ASSERT_EQ(upstream.requests().size(), 3u);
  const json::value replayed = js(upstream.requests()[2].body);
  EXPECT_EQ(replayed.at("input").at(0), user_message_item(std::string(providers::codex_compaction::kHandoffPreface) +
                                                          "\nParser done; tests next."));
}

constexpr std::string_view kCopilotStream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_c\",\"output\":[]}}\n\n"
    "event: response.output_item.added\n"
    "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"id\":\"fc_A\",\"type\":"
    "\"function_call\",\"call_id\":\"call_1\",\"name\":\"mcp__search\",\"arguments\":\"\"}}\n\n"
    "event: response.function_call_arguments.delta\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":0,\"item_id\":\"fc_B\","
    "\"delta\":\"{\\\"q\\\":\\\"x\\\"}\"}\n\n"
    "event: response.output_item.done\n"
    "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"id\":\"fc_C\",\"type\":"
    "\"function_call\",\"call_id\":\"call_1\",\"name\":\"mcp__search\",\"arguments\":\"\"}}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_c\",\"model\":\"grok-code-fast-1\","
    "\"output\":[{\"id\":\"fc_D\",\"type\":\"function_call\",\"call_id\":\"call_1\",\"name\":\"mcp__search\","
    "\"arguments\":\"\"}],\"usage\":{\"input_tokens\":9,\"output_tokens\":2}}}\n\n";

// A Copilot "grok-" provider: the request goes out with its namespace tools flattened, and the
// answer, whose events name the one call by three ids and carry its arguments only as a delta,
// reaches Codex under one id, with the arguments filled in and the namespace back.
TEST_F(CodexNativeAnswersTest, ACopilotGrokStreamReachesCodexWithStableIdsFilledArgumentsAndNamespaces) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, std::string(kCopilotStream)};
  });
  seams_.sign_in = std::make_shared<const test::CopilotSignIn>(upstream.base_url(), "ghu-copilot-session-token");
  Provider p;
  p.id = "copilot";
  p.name = "GitHub Copilot";
  p.settings_config = json::object{{"base_url", "https://api.githubcopilot.com"}};
  p.meta.emplace();
  p.meta->provider_type = "github_copilot";
  ASSERT_TRUE(db().save_provider(AppType::Codex, p).has_value());
  route_to("codex", "copilot");
  const std::uint16_t port = start_signed_in();

  auto answer = post(port,
                     R"({"model":"grok-code-fast-1","stream":true,"tools":[{"type":"namespace","name":"mcp","tools":)"
                     R"([{"type":"function","name":"search","parameters":{"type":"object"}}]}],)"
                     R"("input":[{"role":"user","content":"find x"}]})");
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  ASSERT_EQ(upstream.requests().size(), 1u);
  const FakeHttpServer::Request sent = upstream.requests()[0];
  EXPECT_EQ(sent.target, "/responses");
  EXPECT_EQ(sent.header("authorization"), std::optional<std::string>("Bearer ghu-copilot-session-token"));
  EXPECT_EQ(js(sent.body).at("tools"), js(R"([{"type":"function","name":"mcp__search","parameters":{"type":"object"}}])"));

  const std::vector<json::value> events = test::responses_events_of(answer.body());
  ASSERT_EQ(events.size(), 5u) << answer.body();
  EXPECT_EQ(events[2].at("item_id"), "fc_A");
  const json::value& done = events[3].at("item");
  EXPECT_EQ(done.at("id"), "fc_A");
  EXPECT_EQ(done.at("arguments"), "{\"q\":\"x\"}");
  EXPECT_EQ(done.at("name"), "search");
  EXPECT_EQ(done.at("namespace"), "mcp");
  const json::value& listed = events[4].at("response").at("output").at(0);
  EXPECT_EQ(listed.at("id"), "fc_A");
  EXPECT_EQ(listed.at("name"), "search");
  log_->first_write().wait();
  ASSERT_EQ(log_->usage_rows().size(), 1u);
  EXPECT_EQ(log_->usage_rows()[0].usage.input_tokens, 9u);
}

// The official provider: our own state is taken out of the request, and the answer, ids that
// differ from event to event included, reaches Codex exactly as the upstream sent it.
TEST_F(CodexNativeAnswersTest, TheOfficialProviderGetsAScrubbedRequestAndRelaysItsAnswerAsReceived) {
  const std::vector<std::string> chunks = {
      "event: response.created\ndata: {\"type\":\"response.created\",  \"response\":{\"id\":\"resp_o\"}}\n\n"
      "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,"
      "\"item\":{\"id\":\"msg_A\",\"type\":\"message\"}}\n\n",
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"output_index\":0,"
      "\"item_id\":\"msg_B\",\"delta\":\"ok\"}\n\n: note\n\nevent: response.completed\ndata: {\"type\":\"response.completed\","
      "\"response\":{\"id\":\"resp_o\",\"model\":\"gpt-5\",\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\n\n"};
  test::ScriptedClients clients;
  clients.content_type = "text/event-stream";
  clients.chunks = chunks;
  seams_.clients = &clients;
  add_provider(AppType::Codex, "codex-official", json::object{{"auth", json::object{}}});
  route_to("codex", "codex-official");
  const std::uint16_t port = start();
  const std::string own = compact(providers::codex_compaction::compaction_output_item("Earlier work."));

  // Codex signed in to ChatGPT sends its own token.
  auto answer = exchange(port, "POST", "/v1/responses",
                         R"({"model":"gpt-5","stream":true,"store":false,"input":[)" + own +
                             R"(,{"type":"reasoning","encrypted_content":"vevodaz-anthropic-thinking-v1:abc"},)"
                             R"({"type":"function_call","id":"call_9","call_id":"c9","name":"shell","arguments":"{}"},)"
                             R"({"type":"function_call_output","call_id":"c9","output":"done"}]})",
                         "Authorization: Bearer chatgpt-access-token\r\n");
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  EXPECT_EQ(answer.body(), chunks[0] + chunks[1]);
  const auto calls = clients.sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "https://chatgpt.com/backend-api/codex/responses");
  const json::value input = js(calls[0].body).at("input");
  ASSERT_EQ(input.as_array().size(), 3u) << compact(input);
  EXPECT_EQ(input.at(0), user_message_item(std::string(providers::codex_compaction::kHandoffPreface) + "\nEarlier work."));
  EXPECT_EQ(input.at(1), js(R"({"type":"function_call","arguments":"{}","call_id":"c9","name":"shell"})"));
  EXPECT_EQ(input.at(2).at("type"), "function_call_output");
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
