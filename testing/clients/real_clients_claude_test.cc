// Claude Code itself (pinned in package.json here, installed by scripts/setup) reads the settings
// claude_direct wrote, is pointed at a loopback fake of the Anthropic API, run once in print mode,
// and must send our key (or the signed-in account's token) to our base URL and print the fake's
// answer.
//
// Claude Code is also taken into proxy mode over a provider that speaks Chat Completions: the local
// proxy translates its streamed request and converts the fake's stream back; and over one that
// speaks OpenAI Responses, whose fake checks the translated request and refuses it; and over a
// Gemini provider, through a tool round trip. Claude Code in proxy mode over a provider that names
// its own sonnet, haiku and opus models reaches only those names, without the "[1m]" marker.
// Claude Code in proxy mode reads whole the answers whose Anthropic form skips a block index (a
// Responses provider) or starts a tool block after later text (a Chat provider), and prints the
// answer of a Responses stream cut before a line that starts with "{", or whose reasoning item
// finishes before the response was created, from its one streamed request.
//
// The program runs in a loopback-only network namespace of its own (real_clients_support.cc).
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/controller/controller.h"
#include "engine/proxy/usage/counted_request_log_test_support.h"
#include "engine/proxy/usage/logger.h"
#include "engine/services/claude_account/accounts.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/model_pricing/model_pricing.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/provider_service.h"
#include "testing/raw_http_client.h"
#include "testing/streaming_upstream.h"

#include "testing/clients/real_clients_support.h"

namespace vevodaz::real_clients {
namespace {

TEST_F(RealClientsTest, ClaudeCodeUsesTheSettingsWeWrote) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(anthropic);

  Provider provider;
  provider.id = "vantrel";
  provider.name = "vantrel";
  provider.settings_config = boost::json::object{
      {"env", boost::json::object{{"ANTHROPIC_BASE_URL", upstream.base_url()},
                                  {"ANTHROPIC_AUTH_TOKEN", "sk-vantrel-real-client"},
                                  {"ANTHROPIC_MODEL", "claude-fake-model"},
                                  {"ANTHROPIC_SMALL_FAST_MODEL", "claude-fake-model"}}}};
  ASSERT_TRUE(db_->save_provider(AppType::Claude, provider).has_value());
  auto report = services::provider::claude_direct::write(*db_, nullptr, provider, provider.id);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();

  const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  bool saw_ours = false;
  for (const auto& req : upstream.requests()) {
    if (req.target.starts_with("/v1/messages") &&
        req.header("authorization") == std::optional<std::string>("Bearer sk-vantrel-real-client")) {
      saw_ours = true;
    }
  }
  EXPECT_TRUE(saw_ours) << "the fake saw " << upstream.requests().size() << " requests, none with our key";
}

// Claude Code signed in by its own ".credentials.json" (A's login, an expiry far ahead), pointed at
// the loopback fake by settings.json, sends the signed-in account's access token as its bearer:
// A's, then B's once the login switch made stored account B the default, then A's again after the
// switch back.
TEST_F(RealClientsTest, ClaudeCodeSendsTheSwitchedLoginsToken) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(anthropic);
  namespace ca = services::claude_account;

  const auto login = [](std::string_view who) {
    return fmt::format(R"({{"claudeAiOauth":{{"accessToken":"sk-ant-oat01-{0}","refreshToken":"sk-ant-ort01-{0}",)"
                       R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],)"
                       R"("subscriptionType":"max"}},"organizationUuid":"org-{0}"}})",
                       who);
  };
  const auto profile = [](std::string_view who) {
    return fmt::format(R"({{"oauthAccount":{{"accountUuid":"acc-{0}","organizationUuid":"org-{0}",)"
                       R"("emailAddress":"{0}@example.com"}},"hasCompletedOnboarding":true}})",
                       who);
  };
  home_.write(".claude/.credentials.json", login("a"));
  home_.write(".claude.json", profile("a"));
  home_.write(".claude/settings.json",
              formats::json::write_compact(boost::json::object{
                  {"env", boost::json::object{{"ANTHROPIC_BASE_URL", upstream.base_url()},
                                              {"ANTHROPIC_MODEL", "claude-fake-model"},
                                              {"ANTHROPIC_SMALL_FAST_MODEL", "claude-fake-model"}}}})
                  .value());
  const fs::path engine = home_.path() / ".vantrel" / "vevodaz";
  const std::string id_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  ASSERT_TRUE(ca::persist_store(engine, {{"acc-b:org-b", ca::AccountData{id_b, "b@example.com", std::nullopt,
                                                                         std::nullopt, std::nullopt, 1}}})
                  .has_value());
  const fs::path dir_b = ca::layout::config_dir(engine, id_b);
  home_.write(fs::relative(dir_b / ".credentials.json", home_.path()), login("b"));
  home_.write(fs::relative(dir_b / ".claude.json", home_.path()), profile("b"));

  // The bearer of each messages request the fake got since `from`.
  const auto bearers = [&](std::size_t from) {
    std::set<std::string> out;
    const auto requests = upstream.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].target.starts_with("/v1/messages")) out.insert(requests[i].header("authorization").value_or("-"));
    }
    return out;
  };
  const auto ask = [&](std::string_view expected) {
    const std::size_t from = upstream.requests().size();
    const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
    EXPECT_EQ(run.status, "exit status: 0") << run.err;
    EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;
    EXPECT_EQ(bearers(from), std::set<std::string>{"Bearer sk-ant-oat01-" + std::string(expected)});
  };

  ask("a");
  ca::ClaudeAccounts& accounts = ca::stored_accounts();
  auto to_b = accounts.switch_to(ca::switch_context(), "acc-b:org-b", dir_b);
  ASSERT_TRUE(to_b.has_value()) << to_b.error().to_string();
  ASSERT_TRUE(to_b->previous);
  accounts.confirm(engine);
  ask("b");
  auto back = accounts.switch_to(ca::switch_context(), to_b->previous->account, to_b->previous->config_dir);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  accounts.confirm(engine);
  ask("a");
}

// ---- Claude Code in proxy mode ---------------------------------------------------------------

// The page's import makes our provider current for Claude Code; the provider speaks Chat
// Completions, so the proxy translates. Entering proxy mode points Claude Code at the local proxy,
// which the real Claude Code, streaming, reaches with the placeholder key: the proxy sends one Chat
// Completions request with our key and the provider's model to the fake and converts its stream
// back, and Claude Code
// prints exactly the fake's answer. Leaving gives settings.json back byte for byte.
//
// The test builds the proxy service itself, with the route handlers, and opens the page's tool
// access over that engine state (which installs the provider adapters and translations).
TEST_F(RealClientsTest, ClaudeCodeInProxyModeTalksToAChatCompletionsUpstream) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(chat_completions);
  constexpr std::string_view kKey = "sk-vantrel-chat-proxy";
  // The provider's model is priced by the user's model-pricing.json (2 and 8 dollars per million).
  home_.write(fs::relative(config::get_app_config_dir() / "model-pricing.json", home_.path()),
              R"({"models":[{"modelId":"glm-fake","displayName":"GLM Fake","inputCostPerMillion":"2",)"
              R"("outputCostPerMillion":"8","cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"}]})");
  auto priced = services::model_pricing::sync_local_model_pricing(*db_);
  ASSERT_TRUE(priced.has_value() && *priced == 1u) << (priced ? "" : priced.error().to_string());
  ClaudeProxySetup setup;
  auto rows_written =
      std::make_shared<proxy::usage::test::CountedRequestLog>(std::make_shared<proxy::usage::UsageLogger>(db_, nullptr));
  setup.request_log = rows_written;
  ASSERT_NO_FATAL_FAILURE(import_claude_provider(upstream.base_url(), kKey, "glm-fake", "openai_chat", setup));
  const fs::path& settings_json = setup.settings_json;
  const std::optional<std::string>& direct = setup.direct;
  const auto& service = setup.service;
  const auto& state = setup.state;

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, service};
  auto entered = io.run(mode::controller::enter_with_route(*state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(service->is_running());
  const std::string origin = fmt::format("http://127.0.0.1:{}", service->server()->get_status().port);
  const std::string proxied = testing::read_file(settings_json).value_or("");
  EXPECT_NE(proxied.find(origin), std::string::npos) << proxied;
  EXPECT_EQ(proxied.find(kKey), std::string::npos) << "our key must stay in the proxy: " << proxied;

  const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::vector<FakeHttpServer::Request> chat;
  for (const auto& req : upstream.requests()) {
    if (req.method == "POST" && req.target.ends_with("/chat/completions")) chat.push_back(req);
  }
  ASSERT_EQ(chat.size(), 1u) << "the fake saw " << upstream.requests().size() << " requests";
  EXPECT_EQ(chat[0].header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
  auto sent = formats::json::parse(chat[0].body);
  ASSERT_TRUE(sent.has_value() && sent->is_object()) << chat[0].body;
  EXPECT_EQ(sent->at("stream"), boost::json::value(true)) << chat[0].body;
  EXPECT_TRUE(sent->as_object().contains("messages")) << chat[0].body;
  // Claude Code asks for the Claude id proxy mode published; the upstream gets the provider's model.
  EXPECT_EQ(sent->at("model"), boost::json::value("glm-fake"));
  // One request, one priced row: the fake's counts at the file's prices.
  rows_written->wait_for(1);
  {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(
        "SELECT app_type || '|' || model || '|' || input_tokens || '|' || output_tokens || '|' || "
        "CAST(CAST(total_cost_usd AS REAL) AS TEXT) || '|' || is_streaming FROM proxy_request_logs");
    ASSERT_TRUE(st.has_value());
    std::vector<std::string> logged;
    while (auto row = st->step()) {
      if (!*row) break;
      logged.push_back(st->text(0).value_or("<unreadable>"));
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"claude|glm-fake|31|9|0.000134|1"}));
  }

  auto left = io.run(mode::controller::exit(*state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
  // The model-picker keys the proxy form added are blanked first (a running Claude Code only lets
  // go of a key it sees emptied) and deleted by the sweep, which runs here instead of seconds later.
  auto swept = services::provider::claude_direct::settle_claude_tombstones();
  ASSERT_TRUE(swept.has_value()) << swept.error().to_string();
  EXPECT_EQ(testing::read_file(settings_json), direct);
}

// Our provider speaks OpenAI Responses, so the proxy translates Claude Code's streamed request and
// converts the answer back. The fake (one chunk per event) answers the one request Claude Code
// sends, and Claude Code prints exactly the fake's text: once from an event stream, once from one
// whole JSON body sent to the stream request. The request carries our key, asks for a stream, has
// Claude Code's instructions without the billing-header line, its tools as non-strict function
// tools and the prompt as the last input item, and none of the Anthropic-only fields.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeSendsAResponsesProviderATranslatedRequest) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  vevodaz::testing::StreamingUpstream upstream;
  constexpr std::string_view kKey = "sk-vantrel-responses-proxy";
  constexpr std::string_view kPrompt = "Say hello through the Responses upstream.";
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_claude_provider(upstream.base_url(), kKey, "gpt-fake", "openai_responses", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  // Claude Code runs on its own thread while this one answers its one request.
  auto converse = [&](const std::function<void(vevodaz::testing::StreamingUpstream::Exchange&)>& answer) {
    auto running = std::async(std::launch::async, [&] { return run_tool(claude, {"-p", std::string(kPrompt)}, home_.path()); });
    auto exchange = upstream.next_exchange();
    answer(*exchange);
    const ToolRun run = running.get();
    EXPECT_EQ(run.status, "exit status: 0") << run.err;
    EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;
    return exchange->request;
  };
  const auto turn = converse([](vevodaz::testing::StreamingUpstream::Exchange& exchange) {
    exchange.write_head(200, {{"Content-Type", "text/event-stream"}});
    for (const std::string& event : responses_answer_events(kAnswer)) exchange.write_chunk(event);
    exchange.end_chunks();
  });
  const std::string whole =
      R"({"id":"resp_whole","object":"response","model":"gpt-fake","status":"completed","output":[{"id":"msg_whole",)"
      R"("type":"message","role":"assistant","content":[{"type":"output_text","text":")" + std::string(kAnswer) +
      R"("}]}],"usage":{"input_tokens":12,"output_tokens":8,"total_tokens":20}})";
  const auto whole_turn = converse([&](vevodaz::testing::StreamingUpstream::Exchange& exchange) {
    exchange.write_head(200, {{"Content-Type", "application/json"}});
    exchange.write_chunk(whole);
    exchange.end_chunks();
  });
  EXPECT_EQ(whole_turn.target, "/v1/responses");

  EXPECT_EQ(turn.method, "POST");
  EXPECT_EQ(turn.target, "/v1/responses");
  EXPECT_EQ(turn.header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
  auto parsed = formats::json::parse(turn.body);
  ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << turn.body;
  const boost::json::object& sent = parsed->as_object();
  EXPECT_EQ(sent.at("model"), boost::json::value("gpt-fake")) << turn.body;
  EXPECT_EQ(sent.at("stream"), boost::json::value(true)) << turn.body;
  for (std::string_view anthropic_only : {"messages", "system", "metadata"}) {
    EXPECT_FALSE(sent.contains(anthropic_only)) << anthropic_only << " in " << turn.body;
  }
  ASSERT_TRUE(sent.contains("instructions") && sent.at("instructions").is_string()) << turn.body;
  const std::string_view instructions = sent.at("instructions").get_string();
  EXPECT_FALSE(instructions.empty());
  EXPECT_EQ(instructions.find("x-anthropic-billing-header"), std::string_view::npos) << instructions;
  ASSERT_TRUE(sent.contains("tools") && sent.at("tools").is_array()) << turn.body;
  std::size_t functions = 0;
  for (const boost::json::value& tool : sent.at("tools").get_array()) {
    if (tool.at("type") != boost::json::value("function")) continue;
    ++functions;
    EXPECT_EQ(tool.at("strict"), boost::json::value(false)) << formats::json::write_compact(tool).value_or("");
  }
  EXPECT_GT(functions, 0u) << turn.body;
  // The prompt is a user input item (Claude Code may send its environment notes after it).
  std::size_t prompts = 0;
  for (const boost::json::value& item : sent.at("input").as_array()) {
    const std::string text = formats::json::write_compact(item).value_or("");
    if (text.find(kPrompt) == std::string::npos) continue;
    ++prompts;
    EXPECT_EQ(item.at("role"), boost::json::value("user")) << text;
  }
  EXPECT_EQ(prompts, 1u) << turn.body;

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
  auto swept = services::provider::claude_direct::settle_claude_tombstones();
  ASSERT_TRUE(swept.has_value()) << swept.error().to_string();
  EXPECT_EQ(testing::read_file(setup.settings_json), setup.direct);
}

// Upstream streams whose events a converter must read whatever the cuts and the order of the
// events around `response.created`.
struct ResponsesStreamCase {
  const char* name;
  // The upstream chunks, one HTTP chunk each, as the fake writes them.
  std::vector<std::string> chunks;
};

void PrintTo(const ResponsesStreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<ResponsesStreamCase> responses_stream_cases() {
  const std::string text(kAnswer);
  const std::string created =
      sse("response.created", R"({"type":"response.created","response":{"id":"resp_fake","model":"gpt-fake","status":"in_progress","output":[],"usage":null}})");
  const std::string reasoning_item =
      R"({"type":"reasoning","id":"rs_fake","summary":[{"type":"summary_text","text":"The user wants a greeting."}]})";
  const std::string message_item =
      R"({"id":"msg_fake","type":"message","role":"assistant","content":[{"type":"output_text","text":")" + text + R"("}]})";
  const std::string added = sse("response.output_item.added",
                                R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_fake","type":"message","role":"assistant","content":[]}})");
  const std::string delta =
      sse("response.output_text.delta",
          R"({"type":"response.output_text.delta","item_id":"msg_fake","output_index":0,"content_index":0,"delta":")" + text + R"("})");
  auto completed = [](const std::string& output) {
    return sse("response.completed",
               R"({"type":"response.completed","response":{"id":"resp_fake","model":"gpt-fake","status":"completed","output":[)" +
                   output + R"(],"usage":{"input_tokens":12,"output_tokens":8,"total_tokens":20}}})");
  };
  return {
      // A line that is no event ("{" first) after the first event, the cut right before it: the
      // text pending after that chunk starts with "{" though the body is an event stream.
      {"CutBeforeABraceLine", {created, "{\"type\":\"keepalive\"}\n\n" + added + delta + completed(message_item)}},
      // The reasoning item is done before the upstream says the response was created.
      {"ReasoningItemBeforeCreated",
       {sse("response.output_item.done", R"({"type":"response.output_item.done","output_index":0,"item":)" + reasoning_item + "}"),
        created,
        sse("response.output_item.added",
            R"({"type":"response.output_item.added","output_index":1,"item":{"id":"msg_fake","type":"message","role":"assistant","content":[]}})"),
        sse("response.output_text.delta",
            R"({"type":"response.output_text.delta","item_id":"msg_fake","output_index":1,"content_index":0,"delta":")" + text + R"("})"),
        completed(reasoning_item + "," + message_item)}},
  };
}

class ClaudeCodeResponsesStreamTest : public RealClientsTest,
                                      public ::testing::WithParamInterface<ResponsesStreamCase> {};

// Claude Code in proxy mode over a Responses provider prints the fake's answer from its one
// streamed request: no retry, and no second, non-streamed request after a stream it could not read.
TEST_P(ClaudeCodeResponsesStreamTest, PrintsTheAnswerOfItsOneStreamedRequest) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  vevodaz::testing::StreamingUpstream upstream;
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url(), "sk-vantrel-responses-stream", "gpt-fake", "openai_responses", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  auto running = std::async(std::launch::async, [&] { return run_tool(claude, {"-p", "Say hello."}, home_.path()); });
  auto exchange = upstream.next_exchange();
  // Any further request (a retry, or the whole-answer fallback) is answered at once and counted.
  const std::string fallback =
      R"({"id":"resp_fallback","object":"response","model":"gpt-fake","status":"completed","output":[{"id":"msg_fallback",)"
      R"("type":"message","role":"assistant","content":[{"type":"output_text","text":"a second request was sent"}]}],)"
      R"("usage":{"input_tokens":12,"output_tokens":8,"total_tokens":20}})";
  upstream.answer_every_request(200, fallback);
  exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
  for (const std::string& chunk : GetParam().chunks) exchange->write_chunk(chunk);
  exchange->end_chunks();
  const ToolRun run = running.get();
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;
  EXPECT_EQ(exchange->request.target, "/v1/responses");
  auto sent = formats::json::parse(exchange->request.body);
  ASSERT_TRUE(sent.has_value() && sent->is_object()) << exchange->request.body;
  EXPECT_EQ(sent->at("stream"), boost::json::value(true)) << exchange->request.body;
  EXPECT_EQ(upstream.answered_at_once(), 0) << "requests after the streamed one";

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

INSTANTIATE_TEST_SUITE_P(ResponsesStreams, ClaudeCodeResponsesStreamTest, ::testing::ValuesIn(responses_stream_cases()),
                         [](const ::testing::TestParamInfo<ResponsesStreamCase>& info) { return info.param.name; });

// Answer streams whose Anthropic form bends the stream's own rules as the converters make it, and
// which Claude Code must still read whole: a keyed Responses snapshot that finishes a text part
// after a reasoning item was announced and then gets a late citation continues in a text block
// whose index skips the reserved one; a Chat tool call whose id never comes starts, at the
// finish, after the text that followed its first fragment.
struct SkewedStreamCase {
  const char* name;
  const char* api_format;
  // The streamed answer to Claude Code's first request; `note` is the file the prompt names.
  std::function<std::string(const std::string& note)> first_answer;
  // The texts of Claude Code's assistant messages, joined.
  std::string texts;
  // What Claude Code's last request carries (its tool result), or nothing.
  std::string last_request_holds;
};

void PrintTo(const SkewedStreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<SkewedStreamCase> skewed_stream_cases() {
  const std::string chat_head = R"(data: {"id":"chatcmpl-tool","object":"chat.completion.chunk","created":1,"model":"glm-fake",)";
  return {
      {"ResponsesBlockIndexSkipped", "openai_responses",
       [](const std::string&) {
         const std::string search =
             R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"rust speed",)"
             R"("sources":[{"type":"url","url":"https://rust.test/speed","title":"Rust speed"}]}})";
         const std::string citation =
             R"({"type":"url_citation","url":"https://rust.test/native","title":"Native","start_index":18,"end_index":29})";
         const std::string message =
             R"({"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text",)"
             R"("annotations":[)" + citation + R"(],"text":"Rust compiles to native code."}]})";
         std::string out;
         out += sse("response.created", R"({"type":"response.created","response":{"id":"resp_w1","object":"response","status":"in_progress","model":"gpt-fake","output":[],"usage":null}})");
         out += sse("response.output_item.added", R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"in_progress"}})");
         out += sse("response.output_item.done", R"({"type":"response.output_item.done","output_index":0,"item":)" + search + "}");
         out += sse("response.output_text.delta", R"({"type":"response.output_text.delta","item_id":"msg_1","content_index":0,"delta":"Rust compiles "})");
         out += sse("response.output_text.delta", R"({"type":"response.output_text.delta","item_id":"msg_1","content_index":0,"delta":"to native"})");
         out += sse("response.content_part.done", R"({"type":"response.content_part.done","item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","annotations":[],"text":"Rust compiles to native"}})");
         out += sse("response.output_item.added", R"({"type":"response.output_item.added","output_index":2,"item":{"type":"reasoning","id":"rs_1","summary":[]}})");
         out += sse("response.output_text.done", R"({"type":"response.output_text.done","output_index":1,"content_index":0,"text":"Rust compiles to native code."})");
         out += sse("response.output_text.annotation.added", R"({"type":"response.output_text.annotation.added","item_id":"msg_1","output_index":1,"content_index":0,"annotation_index":0,"annotation":)" + citation + "}");
         out += sse("response.output_item.done", R"({"type":"response.output_item.done","output_index":1,"item":)" + message + "}");
         out += sse("response.completed", R"({"type":"response.completed","response":{"id":"resp_w1","object":"response","status":"completed","model":"gpt-fake","output":[)" +
                                              search + "," + message + R"(],"usage":{"input_tokens":300,"output_tokens":40,"total_tokens":340}}})");
         return out;
       },
       "Rust compiles to native code.", ""},
      {"ChatToolBlockStartedAfterLaterText", "openai_chat",
       [chat_head](const std::string& note) {
         std::string out;
         out += chat_head + R"("choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"type":"function","function":{"name":"Read","arguments":"{\"file_path\":\")" +
                note + R"(\"}"}}]},"finish_reason":null}]})" "\n\n";
         out += chat_head + R"("choices":[{"index":0,"delta":{"content":"Reading the note."},"finish_reason":null}]})" "\n\n";
         out += chat_head + R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n";
         out += chat_head + R"("choices":[],"usage":)" + std::string(kChatUsage) + "}\n\n";
         out += "data: [DONE]\n\n";
         return out;
       },
       "Reading the note." + std::string(kAnswer), "the note says 5518"},
  };
}

class ClaudeCodeSkewedStreamTest : public RealClientsTest, public ::testing::WithParamInterface<SkewedStreamCase> {};

// Claude Code in proxy mode keeps every block of such an answer: no text lost, the tool run with
// its whole arguments, and no request but the streamed turns (no fallback to a whole answer).
TEST_P(ClaudeCodeSkewedStreamTest, ReadsEveryBlockOfTheAnswer) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  const SkewedStreamCase& c = GetParam();
  const fs::path note = home_.write("project/note.txt", "the note says 5518\n");
  FakeHttpServer upstream([&](const FakeHttpServer::Request& req) -> FakeHttpServer::Response {
    // The tool's result, once Claude Code sends it, is answered as usual.
    if (req.method != "POST" || req.body.find("the note says") != std::string::npos) {
      return std::string_view(c.api_format) == "openai_chat" ? chat_completions(req) : responses(req);
    }
    return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, c.first_answer(note.string())};
  });
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_claude_provider(upstream.base_url(), "sk-vantrel-skewed", "glm-fake", c.api_format, setup));
  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();

  const ToolRun run = run_tool(claude,
                               {"-p", "Read the file " + note.string() + " and tell me what it says.", "--allowedTools",
                                "Read", "--output-format", "stream-json", "--verbose"},
                               home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  // One JSON object a line; the assistant messages' text blocks, in order.
  std::string texts;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto message = formats::json::parse(line);
    if (!message || !message->is_object() || message->as_object().if_contains("type") == nullptr ||
        message->at("type") != boost::json::value("assistant")) {
      continue;
    }
    for (const boost::json::value& block : message->at("message").at("content").as_array()) {
      if (block.at("type") == boost::json::value("text")) texts += block.at("text").as_string();
    }
  }
  EXPECT_EQ(texts, c.texts) << "stdout: " << run.out << "\nstderr: " << run.err;
  const std::vector<FakeHttpServer::Request> seen = upstream.requests();
  ASSERT_FALSE(seen.empty());
  for (const FakeHttpServer::Request& req : seen) {
    auto body = formats::json::parse(req.body);
    ASSERT_TRUE(body.has_value() && body->is_object()) << req.target << " " << req.body;
    EXPECT_EQ(body->at("stream"), boost::json::value(true)) << req.target;
  }
  EXPECT_EQ(seen.size(), c.last_request_holds.empty() ? 1u : 2u);
  if (!c.last_request_holds.empty()) EXPECT_NE(seen.back().body.find(c.last_request_holds), std::string::npos);

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

INSTANTIATE_TEST_SUITE_P(SkewedStreams, ClaudeCodeSkewedStreamTest, ::testing::ValuesIn(skewed_stream_cases()),
                         [](const ::testing::TestParamInfo<SkewedStreamCase>& info) { return info.param.name; });

// Claude Code in proxy mode over a provider whose upstream speaks Gemini, at a base URL ending in
// "/v1beta": the proxy sends streamed generateContent requests for the provider's model with our
// key as "x-goog-api-key" and a Gemini body. The fake's first answer calls Claude Code's Read tool
// on a file the test wrote, without a call id and with a thought signature; Claude Code runs the
// tool and sends the result, and the proxy's next request holds that call as Gemini sent it (the
// signature included, from the proxy's memory of the turn) and a function response naming the
// tool. The fake then answers text, which Claude Code prints exactly. Claude Code's own request,
// asked for whole, is answered whole from generateContent.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeRunsAToolRoundTripWithAGeminiProvider) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  constexpr std::string_view kKey = "gm-vantrel-claude-proxy";
  constexpr std::string_view kModel = "gemini-2.5-flash";
  constexpr std::string_view kSignature = "c2lnLXJlYWwtY2xpZW50";
  const fs::path note = home_.write("project/note.txt", "the note says 4412\n");
  const std::string prompt = "Read the file " + note.string() + " and tell me what it says.";

  FakeHttpServer upstream([&](const FakeHttpServer::Request& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (req.method != "POST" || !path.ends_with(":streamGenerateContent")) return gemini(req);
    std::string chunk;
    if (req.body.find(prompt) != std::string::npos && req.body.find("functionResponse") == std::string::npos) {
      chunk = R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"Read","args":{"file_path":")" +
              note.string() + R"("}},"thoughtSignature":")" + std::string(kSignature) +
              R"("}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":30,"totalTokenCount":40}})";
    } else {
      chunk = R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + std::string(kAnswer) +
              R"("}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":50,"totalTokenCount":58}})";
    }
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, "data: " + chunk + "\r\n\r\n"};
  });

  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url() + "/v1beta", kKey, kModel, "gemini_native", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  const ToolRun run = run_tool(claude, {"-p", prompt, "--allowedTools", "Read"}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::vector<FakeHttpServer::Request> turns;
  std::string seen;
  for (const auto& req : upstream.requests()) {
    seen += req.method + " " + req.target + "\n";
    if (req.method == "POST" && req.body.find(prompt) != std::string::npos) turns.push_back(req);
  }
  ASSERT_GE(turns.size(), 2u) << "the fake saw:\n" << seen << "stderr: " << run.err;
  EXPECT_EQ(turns[0].target, "/v1beta/models/" + std::string(kModel) + ":streamGenerateContent?alt=sse");
  EXPECT_EQ(turns[0].header("x-goog-api-key"), std::optional<std::string>(std::string(kKey)));
  EXPECT_EQ(turns[0].header("x-api-key"), std::nullopt);
  auto parsed = formats::json::parse(turns[0].body);
  ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << turns[0].body;
  for (std::string_view gone : {"model", "messages", "system", "stream", "max_tokens", "metadata"}) {
    EXPECT_FALSE(parsed->as_object().contains(gone)) << gone;
  }

  // The second turn: the recorded call, signature included, then the tool's answer under its name.
  auto second = formats::json::parse(turns[1].body);
  ASSERT_TRUE(second.has_value() && second->is_object()) << turns[1].body;
  const boost::json::array& contents = second->at("contents").as_array();
  std::optional<boost::json::object> call_part;
  std::optional<std::string> response_name;
  for (const boost::json::value& content : contents) {
    for (const boost::json::value& part : content.at("parts").as_array()) {
      const boost::json::object& p = part.as_object();
      if (p.contains("functionCall")) call_part = p;
      if (p.contains("functionResponse")) response_name = std::string(p.at("functionResponse").at("name").as_string());
    }
  }
  ASSERT_TRUE(call_part.has_value()) << turns[1].body;
  EXPECT_EQ(call_part->at("functionCall").at("name"), boost::json::value("Read"));
  EXPECT_EQ(call_part->at("functionCall").at("args").at("file_path"), boost::json::value(note.string()));
  EXPECT_EQ(call_part->at("thoughtSignature"), boost::json::value(kSignature)) << turns[1].body;
  EXPECT_EQ(response_name, std::optional<std::string>("Read")) << turns[1].body;

  // The whole half. This Claude Code streams every request it makes (the fake saw only
  // streamGenerateContent), so its own request for the prompt, captured from a run whose settings
  // flag points it at a recording Anthropic fake, goes through the same server with "stream": false
  // and comes back as one Anthropic message built from the fake's generateContent answer.
  FakeHttpServer recorder(anthropic);
  const std::string flag_settings =
      R"({"env":{"ANTHROPIC_BASE_URL":")" + recorder.base_url() + R"(","ANTHROPIC_AUTH_TOKEN":"sk-capture"}})";
  const ToolRun capture = run_tool(claude, {"-p", prompt, "--settings", flag_settings}, home_.path());
  std::optional<std::string> claude_request;
  for (const auto& req : recorder.requests()) {
    if (req.method == "POST" && req.target.starts_with("/v1/messages") && req.body.find(prompt) != std::string::npos) {
      claude_request = req.body;
    }
  }
  ASSERT_TRUE(claude_request.has_value()) << "the recorder saw " << recorder.requests().size()
                                          << " requests; stderr: " << capture.err;
  auto as_whole = formats::json::parse(*claude_request);
  ASSERT_TRUE(as_whole.has_value() && as_whole->is_object()) << *claude_request;
  ASSERT_EQ(as_whole->at("stream"), boost::json::value(true)) << "Claude Code no longer streams its turns";
  as_whole->as_object()["stream"] = false;
  const std::string replay = formats::json::write_compact(*as_whole).value();
  const std::size_t before = upstream.requests().size();
  vevodaz::testing::RawHttpClient client(setup.service->server()->get_status().port);
  client.send(fmt::format("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "anthropic-version: 2023-06-01\r\nContent-Length: {}\r\n\r\n{}",
                          replay.size(), replay));
  const auto answer = client.read_response();
  EXPECT_EQ(answer.result_int(), 200) << answer.body();
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
  auto message = formats::json::parse(answer.body());
  ASSERT_TRUE(message.has_value() && message->is_object()) << answer.body();
  EXPECT_EQ(message->at("type"), boost::json::value("message")) << answer.body();
  EXPECT_EQ(message->at("role"), boost::json::value("assistant"));
  EXPECT_EQ(message->at("content"), (boost::json::array{boost::json::object{{"type", "text"}, {"text", kAnswer}}}))
      << answer.body();
  EXPECT_EQ(message->at("stop_reason"), boost::json::value("end_turn"));
  EXPECT_EQ(message->at("usage"), (boost::json::object{{"input_tokens", 12}, {"output_tokens", 8}})) << answer.body();
  const std::vector<FakeHttpServer::Request> seen_now = upstream.requests();
  ASSERT_EQ(seen_now.size(), before + 1);
  const FakeHttpServer::Request& whole = seen_now.back();
  EXPECT_EQ(whole.target, "/v1beta/models/" + std::string(kModel) + ":generateContent");
  EXPECT_EQ(whole.header("x-goog-api-key"), std::optional<std::string>(std::string(kKey)));
  EXPECT_NE(whole.body.find(prompt), std::string::npos);
  auto whole_body = formats::json::parse(whole.body);
  ASSERT_TRUE(whole_body.has_value() && whole_body->is_object()) << whole.body;
  EXPECT_FALSE(whole_body->as_object().contains("model"));
  EXPECT_FALSE(whole_body->as_object().contains("stream"));

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
  auto swept = services::provider::claude_direct::settle_claude_tombstones();
  ASSERT_TRUE(swept.has_value()) << swept.error().to_string();
  EXPECT_EQ(testing::read_file(setup.settings_json), setup.direct);
}

// With the privacy filter on, what Claude Code sends through the proxy reaches the upstream with
// the e-mail address and the access key replaced by their labels; the answer comes back as usual.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeSendsLabelsWithThePrivacyFilterOn) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(anthropic);
  constexpr std::string_view kEmail = "ops.lead@example.com";
  constexpr std::string_view kAccessKey = "AKIAZ3MHALP4QRSTVWXY";
  ASSERT_TRUE(db_->set_setting("privacy_filter_config", R"({"enabled":true})").has_value());
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url(), "sk-vantrel-privacy", "claude-fake", "anthropic", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  const std::string prompt = fmt::format("Reply briefly. My address is {} and my key is {}.", kEmail, kAccessKey);
  const ToolRun run = run_tool(claude, {"-p", prompt}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  bool saw_prompt = false;
  for (const auto& req : upstream.requests()) {
    if (req.method != "POST" || !req.target.starts_with("/v1/messages")) continue;
    EXPECT_EQ(req.body.find(kEmail), std::string::npos) << "the address left the machine";
    EXPECT_EQ(req.body.find(kAccessKey), std::string::npos) << "the key left the machine";
    if (req.body.find("My address is [EMAIL] and my key is [SECRET].") != std::string::npos) saw_prompt = true;
  }
  EXPECT_TRUE(saw_prompt) << "the fake saw " << upstream.requests().size() << " requests, none with the labelled prompt";

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

// The provider names its own sonnet, haiku and opus models, two of them marked "[1m]" for the large
// context window; in proxy mode Claude Code asks for its own ids. Whatever Claude Code sends, for the
// main turn or its background calls, the upstream sees only the provider's three names, never the
// marker.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeReachesTheProvidersModelsWithoutTheMarker) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(anthropic);
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url(), "sk-vantrel-models", "acme-sonnet[1m]", "anthropic", setup));
  auto current = services::provider::ProviderService::current(*setup.state, AppType::Claude);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Claude);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  boost::json::object& env = provider.settings_config.as_object()["env"].as_object();
  env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = "acme-sonnet[1m]";
  env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = "acme-haiku";
  env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = "acme-opus[1M]";
  auto updated = services::provider::ProviderService::update(*setup.state, AppType::Claude, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  for (const char* family : {"sonnet", "opus", "haiku"}) {
    const ToolRun run = run_tool(claude, {"-p", "Say hello.", "--model", family}, home_.path());
    EXPECT_EQ(run.status, "exit status: 0") << family << ": " << run.err;
    EXPECT_NE(run.out.find(kAnswer), std::string::npos) << family << " stdout: " << run.out << "\nstderr: " << run.err;
  }

  const std::set<std::string> allowed = {"acme-sonnet", "acme-haiku", "acme-opus"};
  std::set<std::string> seen;
  for (const auto& req : upstream.requests()) {
    if (req.method != "POST" || !req.target.starts_with("/v1/messages")) continue;
    auto body = formats::json::parse(req.body);
    ASSERT_TRUE(body.has_value() && body->is_object() && body->as_object().contains("model")) << req.body;
    const auto& model = body->at("model");
    ASSERT_TRUE(model.is_string()) << req.body;
    const std::string name(model.as_string());
    EXPECT_TRUE(allowed.contains(name)) << "the upstream was asked for " << name;  // never with "[1m]"
    seen.insert(name);
  }
  EXPECT_EQ(seen, allowed) << "each of the three runs reaches its family's model";

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

// A Chat provider that refuses Claude Code's request with a 400 in OpenAI's shape: Claude Code
// gets it in Anthropic's shape and prints the upstream's own message.
TEST_F(RealClientsTest, ClaudeCodeInProxyModePrintsAChatUpstreamsRefusal) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  constexpr std::string_view kRefusal = "Vantrel fake upstream refuses: model glm-fake is not enabled 5183";
  FakeHttpServer upstream([&](const FakeHttpServer::Request& req) -> FakeHttpServer::Response {
    if (req.method == "POST" && req.target.ends_with("/chat/completions")) {
      return {400,
              {{"Content-Type", "application/json"}},
              R"({"error":{"message":")" + std::string(kRefusal) + R"(","type":"BadRequestError","code":"1211"}})"};
    }
    return chat_completions(req);
  });
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url(), "sk-vantrel-chat-refused", "glm-fake", "openai_chat", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
  EXPECT_NE(run.status, "exit status: 0");
  const std::string printed = run.out + run.err;
  EXPECT_NE(printed.find(kRefusal), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

}  // namespace
}  // namespace vevodaz::real_clients
