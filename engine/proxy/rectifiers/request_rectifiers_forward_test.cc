// The installed request rectifiers end to end: `forward_with_retry` on a real proxy state, router
// and database, with the seams start-up installs, against a scripted loopback upstream. What the
// upstream receives after the privacy filter and after each repair, and how a repaired retry's
// failure ends the request or moves on.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/proxy_placeholder.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/privacy_filter/labels.h"
#include "engine/proxy/providers/codex_adapter.h"
#include "engine/proxy/providers/install.h"
#include "engine/proxy/rectifiers/request_rectifiers.h"
#include "engine/settings/store.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using forwarder::ForwardOutcome;
using forwarder::ForwarderSeams;
using forwarder::ForwarderSettings;
using forwarder::RequestForwarder;
using testing::FakeHttpServer;

asio::awaitable<std::optional<ForwardOutcome>> boxed(asio::awaitable<ForwardOutcome> task) {
  co_return co_await std::move(task);
}

HeaderMap claude_client() {
  HeaderMap map;
  map.append("x-api-key", std::string(kProxyPlaceholderKey));
  map.append("anthropic-version", "2023-06-01");
  map.append("content-type", "application/json");
  return map;
}

FakeHttpServer::Response answer(unsigned status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

constexpr std::string_view kOk = R"({"id":"msg_1","type":"message","role":"assistant","content":[]})";

class RectifiersForwardTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    before_ = ForwarderSeams::installed();
    providers::install_forwarder_seams();
    install_request_rectifiers();
    state_ = ProxyState::create(ProxyConfig{.listen_address = "127.0.0.1", .listen_port = 1}, db_, nullptr, &clock_);
  }
  void TearDown() override { ForwarderSeams::install(before_); }

  // The upstream's next answers, in order; 200 kOk once they run out.
  void script(std::vector<FakeHttpServer::Response> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }

  Provider provider(std::string id) {
    Provider p;
    p.id = id;
    p.name = "Provider " + id;
    p.settings_config = json::parse(fmt::format(
        R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"sk-{}"}}}})", upstream_.base_url(), id));
    p.meta = ProviderMeta{};
    sql(fmt::format("INSERT OR IGNORE INTO providers (id, app_type, name, settings_config) VALUES ('{}', 'claude', "
                    "'{}', '{{}}')",
                    p.id, p.name));
    return p;
  }

  // A Codex provider whose active model provider speaks Responses at the upstream.
  Provider codex_provider(std::string id) {
    const std::string toml = fmt::format(R"(model = "up-large"
model_provider = "up"

[model_providers.up]
name = "Up"
base_url = "{}/v1"
wire_api = "responses"
experimental_bearer_token = "sk-{}"
)",
                                         upstream_.base_url(), id);
    Provider p;
    p.id = id;
    p.name = "Provider " + id;
    json::object settings;
    settings["config"] = toml;
    p.settings_config = std::move(settings);
    p.meta = ProviderMeta{};
    sql(fmt::format("INSERT OR IGNORE INTO providers (id, app_type, name, settings_config) VALUES ('{}', 'codex', "
                    "'{}', '{{}}')",
                    p.id, p.name));
    return p;
  }

  ForwardOutcome forward(const json::value& body, std::vector<Provider> chain) {
    return forward_as(AppType::Claude, "/v1/messages", claude_client(), body, std::move(chain));
  }
  ForwardOutcome forward_as(AppType app, std::string_view endpoint, const HeaderMap& headers, const json::value& body,
                            std::vector<Provider> chain) {
    ForwarderSettings settings;
    settings.state = state_;
    settings.current_provider_id = chain.front().id;
    settings.auto_failover_enabled = chain.size() > 1;
    settings.max_provider_attempts = static_cast<std::uint32_t>(chain.size());
    settings.session_id = "session-1";
    settings.privacy_filter_config = privacy_;
    settings.optimizer_config = optimizer_;
    ForwarderSeams seams = ForwarderSeams::installed();
    seams.tasks = tasks_;  // the health writes after an answer, awaited below
    if (usage_) seams.usage = usage_;
    if (codex_adapter_) seams.codex_adapter = codex_adapter_;
    RequestForwarder forwarder(std::move(settings), std::move(seams));
    auto outcome = io_.run(
        boxed(forwarder.forward_with_retry("POST", endpoint, body, headers, {}, app, chain)));
    tasks_->wait_idle();
    return std::move(*outcome);
  }

  std::vector<json::value> sent_bodies() const {
    std::vector<json::value> out;
    for (const auto& r : upstream_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  std::mutex mutex_;
  std::deque<FakeHttpServer::Response> answers_;  // guarded by mutex_
  FakeHttpServer upstream_{[this](const FakeHttpServer::Request&) {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return answer(200, std::string(kOk));
    auto next = answers_.front();
    answers_.pop_front();
    return next;
  }};
  testing::ManualClock clock_;
  testing::IoRunner io_{2};
  ProxyState state_;
  ForwarderSeams before_;
  database::PrivacyFilterConfig privacy_;
  database::OptimizerConfig optimizer_;
  std::shared_ptr<forwarder::DetachedTasks> tasks_ = std::make_shared<forwarder::DetachedTasks>();
  std::shared_ptr<const forwarder::CodexUsageQuery> usage_;
  std::shared_ptr<const forwarder::ProviderAdapter> codex_adapter_;
};

TEST_F(RectifiersForwardTest, StartUpInstallsTheRectifiersAndKeepsTheOtherSeams) {
  providers::install_forwarder_seams();
  const ForwarderSeams base = ForwarderSeams::installed();
  install_request_rectifiers();
  const ForwarderSeams seams = ForwarderSeams::installed();
  EXPECT_NE(dynamic_cast<const RequestRectifiers*>(seams.rectifiers.get()), nullptr);
  EXPECT_EQ(seams.claude, base.claude);
  EXPECT_EQ(seams.codex, base.codex);
  EXPECT_EQ(seams.usage, base.usage);
  EXPECT_EQ(seams.adapter_for(AppType::Claude), base.adapter_for(AppType::Claude));
}

// Claude Code asks for its own ids, "[1m]" included; the upstream sees the provider's names, never
// the marker, whether the client or the provider's settings carry it.
TEST_F(RectifiersForwardTest, TheUpstreamSeesTheMappedModelWithoutTheOneMillionMarker) {
  Provider p = provider("m");
  json::object& env = p.settings_config.as_object()["env"].as_object();
  env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = "acme-sonnet";
  env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = "acme-opus[1M]";
  struct Case {
    const char* requested;
    const char* sent;
  };
  for (const Case& c : {Case{"claude-sonnet-4-5[1m]", "acme-sonnet"}, Case{"claude-opus-4-1", "acme-opus"},
                        Case{"claude-haiku-4-5[1m]", "claude-haiku-4-5"}}) {
    const json::value body = json::object{{"model", c.requested},
                                          {"max_tokens", 16},
                                          {"messages", json::parse(R"([{"role":"user","content":"hi"}])")}};
    auto outcome = forward(body, {p});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    EXPECT_EQ(sent_bodies().back().at("model"), c.sent) << c.requested;
  }
}

TEST_F(RectifiersForwardTest, WithTheFilterOnTheUpstreamSeesLabels) {
  const json::value body = json::parse(
      R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":)"
      R"("mail ops@example.com, key AKIAZ3MHALP4QRSTVWXY"},{"role":"assistant","content":"ops@example.com"}]})");
  const Provider p = provider("a");

  auto off = forward(body, {p});  // the filter off: the text goes as written
  ASSERT_TRUE(off.has_value()) << off.error().error.to_string();
  EXPECT_EQ(sent_bodies().back().at("messages").at(0).at("content"), "mail ops@example.com, key AKIAZ3MHALP4QRSTVWXY");

  privacy_.enabled = true;
  testing::LogCapture logs;
  auto on = forward(body, {p});
  ASSERT_TRUE(on.has_value()) << on.error().error.to_string();
  const json::value sent = sent_bodies().back();
  EXPECT_EQ(sent.at("messages").at(0).at("content"), "mail [EMAIL], key [SECRET]");
  EXPECT_EQ(sent.at("messages").at(1).at("content"), "ops@example.com");  // the model's own turn
  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::info,
                       "[claude] Privacy filter redacted 2 item(s) in client body, session: session-1"),
            1);
  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::info,
                       "[claude] Privacy filter redacted 2 item(s) in upstream body, session: session-1"),
            0);  // the labels are not counted again
}

TEST_F(RectifiersForwardTest, ABedrockProviderGetsThinkingBetasAndBreakpoints) {
  const json::value body = json::parse(
      R"({"model":"claude-sonnet-4-5","max_tokens":32000,"system":"be brief","tools":[{"name":"ls"}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"go"}]}]})");
  Provider bedrock = provider("b");
  bedrock.settings_config.as_object()["env"].as_object()["CLAUDE_CODE_USE_BEDROCK"] = "1";
  const Provider plain = provider("p");

  optimizer_.enabled = true;
  auto untouched = forward(body, {plain});
  ASSERT_TRUE(untouched.has_value()) << untouched.error().error.to_string();
  EXPECT_EQ(sent_bodies().back(), body);  // only Bedrock providers are optimised
  {
    auto outcome = forward(body, {bedrock});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    const json::value sent_value = sent_bodies().back();
    const json::object& sent = sent_value.as_object();
    EXPECT_EQ(sent.at("thinking"), json::parse(R"({"type":"enabled","budget_tokens":31999})"));
    EXPECT_EQ(sent.at("anthropic_beta"), json::parse(R"(["interleaved-thinking-2025-05-14"])"));
    EXPECT_EQ(sent.at("tools"), json::parse(R"([{"name":"ls","cache_control":{"type":"ephemeral"}}])"));
    EXPECT_EQ(sent.at("system"),
              json::parse(R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])"));
    EXPECT_TRUE(sent.at("messages").at(0).at("content").at(0).as_object().contains("cache_control"));
  }

  optimizer_.enabled = false;  // the master switch
  auto off = forward(body, {bedrock});
  ASSERT_TRUE(off.has_value()) << off.error().error.to_string();
  EXPECT_EQ(sent_bodies().back(), body);
}

TEST_F(RectifiersForwardTest, ImagesAreReplacedForATextOnlyModelAndAfterAnImageRefusal) {
  const json::value body = json::parse(
      R"({"model":"m-text","max_tokens":64,"messages":[{"role":"user","content":[)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},{"type":"text","text":"what?"}]}]})");
  const json::value replaced = json::parse(R"([{"type":"text","text":"[Unsupported Image]"},{"type":"text","text":"what?"}])");

  Provider text_only = provider("t");
  text_only.settings_config.as_object()["models"] = json::parse(R"([{"id":"m-text","input_modalities":["text"]}])");
  testing::LogCapture logs;
  auto prevented = forward(body, {text_only});
  ASSERT_TRUE(prevented.has_value()) << prevented.error().error.to_string();
  ASSERT_EQ(upstream_.requests().size(), 1u);  // replaced before the first send
  EXPECT_EQ(sent_bodies().back().at("messages").at(0).at("content"), replaced);
  // The log names the provider as the user knows it.
  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::info,
                       "[Media] Replaced 1 unsupported media block(s) for provider=Provider t, model=m-text"),
            1);

  script({answer(400, R"({"error":{"message":"This model does not support image input"}})"),
          answer(400, R"({"error":{"message":"This model does not support image input"}})")});
  auto retried = forward(body, {provider("a")});
  const auto sent = sent_bodies();
  ASSERT_EQ(sent.size(), 3u);  // the refused attempt and one retry, never a second
  EXPECT_EQ(sent[1].at("messages").at(0).at("content"), body.at("messages").at(0).at("content"));
  EXPECT_EQ(sent[2].at("messages").at(0).at("content"), replaced);
  EXPECT_FALSE(retried.has_value());
  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::info,
                       "[claude] [Media] Upstream rejected image input; retrying provider=Provider a model=m-text "
                       "with 1 image block(s) replaced by [Unsupported Image]"),
            1);
}

TEST_F(RectifiersForwardTest, ASignatureRefusalIsRetriedWithoutThinking) {
  const json::value body = json::parse(
      R"({"model":"claude-sonnet-4","max_tokens":64,"thinking":{"type":"enabled","budget_tokens":2000},"messages":[)"
      R"({"role":"user","content":"go"},{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"},)"
      R"({"type":"tool_use","id":"t1","name":"ls","input":{},"signature":"x"}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]}]})");
  script({answer(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"Invalid `signature` in `thinking` block"}})")});
  auto outcome = forward(body, {provider("a")});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].as_object().contains("thinking"));
  const json::value& retry = bodies[1];
  EXPECT_FALSE(retry.as_object().contains("thinking"));
  EXPECT_EQ(retry.at("messages").at(1).at("content"),
            json::parse(R"([{"type":"tool_use","id":"t1","name":"ls","input":{}}])"));
}

TEST_F(RectifiersForwardTest, BudgetAndDisabledRefusalsAreRepaired) {
  script({answer(400, R"({"error":{"message":"thinking.budget_tokens: Input should be greater than or equal to 1024"}})")});
  auto budget = forward(json::parse(R"({"model":"m","max_tokens":1024,"thinking":{"type":"enabled","budget_tokens":512},)"
                                    R"("messages":[{"role":"user","content":"x"}]})"),
                        {provider("a")});
  ASSERT_TRUE(budget.has_value()) << budget.error().error.to_string();
  auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].at("thinking"), json::parse(R"({"type":"enabled","budget_tokens":32000})"));
  EXPECT_EQ(bodies[1].at("max_tokens"), 64000);

  script({answer(400, R"({"error":{"message":"thinking type disabled is not allowed for this model"}})")});
  auto disabled = forward(json::parse(R"({"model":"m","max_tokens":10,"thinking":{"type":"disabled"},)"
                                      R"("messages":[{"role":"user","content":"x"}]})"),
                          {provider("a")});
  ASSERT_TRUE(disabled.has_value()) << disabled.error().error.to_string();
  bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_FALSE(bodies[3].as_object().contains("thinking"));
}

TEST_F(RectifiersForwardTest, ABudgetRefusalWithNothingToRepairIsReturnedUnchanged) {
  const std::string refusal = R"({"error":{"message":"thinking budget_tokens must be >= 1024"}})";
  script({answer(400, refusal)});
  testing::LogCapture logs;
  auto outcome = forward(json::parse(R"({"model":"m","max_tokens":10,"thinking":{"type":"adaptive"},)"
                                     R"("messages":[{"role":"user","content":"x"}]})"),
                         {provider("a"), provider("b")});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error, ProxyError::upstream(400, refusal));
  EXPECT_EQ(upstream_.requests().size(), 1u);  // no retry, no failover
  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::warn,
                       "[claude] [RECT-014] budget 整流器触发但无可整流内容，不做无意义重试"),
            1);
}

TEST_F(RectifiersForwardTest, AfterARepairA4xxEndsTheRequestAndA503MovesOn) {
  const json::value body = json::parse(
      R"({"model":"m","max_tokens":64,"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]},)"
      R"({"role":"user","content":"x"}]})");
  const std::string refusal = R"({"error":{"message":"Invalid signature in thinking block"}})";
  const Provider a = provider("a");
  const Provider b = provider("b");

  script({answer(400, refusal), answer(422, R"({"error":"still"})")});
  auto ended = forward(body, {a, b});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().error, ProxyError::upstream(422, R"({"error":"still"})"));
  EXPECT_EQ(upstream_.requests().size(), 2u);  // b never asked

  script({answer(400, refusal), answer(503, R"({"error":"busy"})")});
  auto moved = forward(body, {a, b});
  ASSERT_TRUE(moved.has_value()) << moved.error().error.to_string();
  EXPECT_EQ(moved->provider.id, "b");
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].header("x-api-key"), std::optional<std::string>("sk-b"));
  // b starts again from the client's body.
  EXPECT_EQ(json::parse(requests[4].body).at("messages").at(0).at("content").as_array().size(), 1u);
}

TEST(RequestRectifiers, TheProxysOwnCompactionSummaryIsRedactedAndReEncoded) {
  namespace compaction = providers::codex_compaction;
  json::value body = json::parse(
      fmt::format(R"({{"input":[{{"type":"compaction","encrypted_content":"{}"}},)"
                  R"({{"type":"compaction","encrypted_content":"gAAAA-upstream-state"}}]}})",
                  compaction::encode_compaction_summary("wrote to ops@example.com")));
  const auto& labels = privacy_filter::RedactionLabels::for_language("en").texts;
  EXPECT_EQ(RequestRectifiers().redact_privacy(body, labels, false), 1u);
  const auto& input = body.at("input").as_array();
  EXPECT_EQ(compaction::decode_compaction_summary(input[0].at("encrypted_content").as_string()),
            std::optional<std::string>("wrote to [EMAIL]"));
  EXPECT_EQ(input[1].at("encrypted_content"), "gAAAA-upstream-state");
}

HeaderMap codex_client() {
  HeaderMap map;
  map.append("authorization", "Bearer PROXY_MANAGED");
  map.append("content-type", "application/json");
  return map;
}

constexpr std::string_view kEncryptedRefusal =
    R"({"error":{"code":"invalid_encrypted_content","message":"The encrypted content could not be verified."}})";

TEST_F(RectifiersForwardTest, CodexRefusalOfForeignReasoningIsRetriedWithoutIt) {
  const json::value body = json::parse(R"({"model":"gpt-5-codex","stream":false,"input":[
      {"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
      {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"foreign"},
      {"type":"function_call_output","call_id":"c1","output":[{"type":"encrypted_content","encrypted_content":"x"}]},
      {"type":"message","role":"user","content":[{"type":"input_text","text":"go on"}]}]})");
  script({answer(400, std::string(kEncryptedRefusal))});
  testing::LogCapture logs;
  auto outcome = forward_as(AppType::Codex, "/v1/responses", codex_client(), body, {codex_provider("c")});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::info,
                       "[codex] [RECT-020] 上游拒绝了请求里别家签发的状态，去掉 1 个推理条目、1 个加密片段、0 个别家 id，"
                       "换掉 0 个压缩条目后对 provider=Provider c 重试一次"),
            1);
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].at("input").as_array().size(), 4u);
  const json::array& retried = bodies[1].at("input").as_array();
  ASSERT_EQ(retried.size(), 3u);
  for (const auto& item : retried) EXPECT_NE(item.at("type"), "reasoning");
  EXPECT_EQ(retried[1].at("output"), json::parse(R"([{"type":"input_text","text":"[encrypted content omitted]"}])"));
}

TEST_F(RectifiersForwardTest, AnUnreadableSubAgentTaskEndsWithTheBilingualAnswer) {
  const json::value body = json::parse(R"({"model":"gpt-5-codex","stream":false,"input":[
      {"type":"agent_message","content":[{"type":"encrypted_content","encrypted_content":"task"}]},
      {"type":"compaction_trigger"}]})");
  script({answer(400, std::string(kEncryptedRefusal))});
  auto outcome =
      forward_as(AppType::Codex, "/v1/responses", codex_client(), body, {codex_provider("c"), codex_provider("d")});
  ASSERT_FALSE(outcome.has_value());
  const ProxyError& error = outcome.error().error;
  EXPECT_EQ(error.upstream_status(), 400);
  const json::value answer_body = json::parse(error.upstream_body().value_or("null"));
  EXPECT_EQ(answer_body.at("error").at("code"), "unreadable_encrypted_agent_task");
  EXPECT_TRUE(std::string_view(answer_body.at("error").at("message").as_string()).starts_with("子 agent 的任务"));
  EXPECT_EQ(upstream_.requests().size(), 1u);  // nothing to strip: no retry, no failover
}

TEST_F(RectifiersForwardTest, ARefusalAtTheStartOfA2xxStreamIsRepairedLikeA400) {
  const json::value body = json::parse(R"({"model":"gpt-5-codex","stream":true,"input":[
      {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"foreign"},
      {"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})");
  const std::string refused =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"code\":\"invalid_encrypted_content\","
      "\"message\":\"The encrypted content could not be verified.\"}}\n\n";
  const std::string fine =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n";
  script({{200, {{"Content-Type", "text/event-stream"}}, refused}, {200, {{"Content-Type", "text/event-stream"}}, fine}});
  auto outcome = forward_as(AppType::Codex, "/v1/responses", codex_client(), body, {codex_provider("c")});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_EQ(bodies[1].at("input").as_array().size(), 1u);
  EXPECT_EQ(bodies[1].at("input").at(0).at("type"), "message");
}

// The Codex adapter, except that the official provider's upstream is the loopback fake.
class LoopbackOfficialAdapter final : public forwarder::ProviderAdapter {
 public:
  explicit LoopbackOfficialAdapter(std::string base) : base_(std::move(base)) {}
  std::string_view name() const override { return real_.name(); }
  std::expected<std::string, ProxyError> extract_base_url(const Provider& provider) const override {
    if (provider.id == "codex-official") return base_;
    return real_.extract_base_url(provider);
  }
  std::optional<forwarder::AuthInfo> extract_auth(const Provider& provider) const override {
    return real_.extract_auth(provider);
  }
  std::string build_url(std::string_view base, std::string_view endpoint) const override {
    return real_.build_url(base, endpoint);
  }
  std::expected<forwarder::AuthHeaders, ProxyError> get_auth_headers(const forwarder::AuthInfo& auth) const override {
    return real_.get_auth_headers(auth);
  }
  bool needs_transform(const Provider& provider) const override { return real_.needs_transform(provider); }

 private:
  std::string base_;
  providers::CodexAdapter real_;
};

// A usage query that reports the five-hour window at the percentage it is given.
class ScriptedUsage final : public forwarder::CodexUsageQuery {
 public:
  asio::awaitable<std::expected<services::subscription::SubscriptionQuota, std::string>> query(
      std::string, std::optional<std::string>) const override {
    ++calls;
    services::subscription::SubscriptionQuota quota;
    quota.tool = "codex";
    quota.success = true;
    quota.tiers.push_back({.name = "five_hour", .utilization = five_hour.load(), .resets_at = std::nullopt});
    co_return quota;
  }
  mutable std::atomic<int> calls{0};
  std::atomic<double> five_hour{0};
};

// Official Codex requests stop while the account's window is over the threshold (nothing is sent)
// and pass again once a fresh look says otherwise: 300 s later, or at once after the clock was set
// back, since a snapshot from the future proves nothing.
TEST_F(RectifiersForwardTest, OfficialCodexIsHeldBackOverTheQuotaAndAdmittedOnceItIsBelow) {
  settings::write_settings()->codex_quota_protection = settings::CodexQuotaProtection{};
  settings::write_settings()->codex_proxy_without_official_login = false;
  auto usage = std::make_shared<ScriptedUsage>();
  usage_ = usage;
  codex_adapter_ = std::make_shared<LoopbackOfficialAdapter>(upstream_.base_url() + "/backend-api/codex");
  Provider official;
  official.id = "codex-official";
  official.name = "OpenAI Official";
  official.category = "official";
  official.settings_config = json::parse(R"({"auth":{}})");
  official.meta = ProviderMeta{};
  sql("INSERT OR IGNORE INTO providers (id, app_type, name, settings_config) VALUES ('codex-official', 'codex', "
      "'OpenAI Official', '{}')");
  HeaderMap client;
  client.append("authorization", "Bearer quota-forward-test-token");
  client.append("chatgpt-account-id", "ws-quota-forward");
  client.append("content-type", "application/json");
  const json::value body = json::parse(
      R"({"model":"gpt-5-codex","stream":false,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})");
  auto send = [&] { return forward_as(AppType::Codex, "/v1/responses", client, body, {official}); };

  usage->five_hour = 97.0;
  auto refused = send();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.kind(), ProxyError::Kind::CodexQuotaProtected);
  const HttpResponse answer = ProxyError(refused.error().error).into_response();
  EXPECT_EQ(answer.status, 403);
  const json::value error = json::parse(answer.body).at("error");
  EXPECT_EQ(error.at("type"), "proxy_error");
  EXPECT_TRUE(std::string_view(error.at("message").as_string())
                  .starts_with("Codex 官方额度保护 (quota protection): 五小时 (5h): 97.00% ≥ 95%（重置 / reset: 未知 / unknown）。"))
      << error.at("message");
  EXPECT_TRUE(upstream_.requests().empty());

  usage->five_hour = 10.0;
  EXPECT_FALSE(send().has_value()) << "the refusing snapshot is trusted for 300 s";
  EXPECT_EQ(usage->calls.load(), 1);
  EXPECT_TRUE(upstream_.requests().empty());

  clock_.advance(std::chrono::seconds(300));
  auto admitted = send();
  ASSERT_TRUE(admitted.has_value()) << admitted.error().error.to_string();
  EXPECT_EQ(usage->calls.load(), 2);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].header("authorization"), std::optional<std::string>("Bearer quota-forward-test-token"));

  // The backend's rate-limit headers refresh the snapshot: the next request is held back unasked.
  script({{200,
           {{"Content-Type", "application/json"},
            {"x-codex-primary-used-percent", "99.5"},
            {"x-codex-primary-window-minutes", "300"}},
           std::string(kOk)}});
  ASSERT_TRUE(send().has_value());
  auto observed = send();
  ASSERT_FALSE(observed.has_value());
  EXPECT_TRUE(observed.error().error.text().starts_with("五小时 (5h): 99.50% ≥ 95%")) << observed.error().error.text();
  EXPECT_EQ(usage->calls.load(), 2);
  EXPECT_EQ(upstream_.requests().size(), 2u);

  // The clock set back ten minutes: the snapshot now lies in the future and is asked again.
  clock_.advance(-std::chrono::seconds(600));
  auto after_set_back = send();
  ASSERT_TRUE(after_set_back.has_value()) << after_set_back.error().error.to_string();
  EXPECT_EQ(usage->calls.load(), 3);
  EXPECT_EQ(upstream_.requests().size(), 3u);
}

}  // namespace
}  // namespace vevodaz::proxy
