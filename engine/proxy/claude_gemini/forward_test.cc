// Claude Code's requests to Gemini-format providers through `forward_with_retry` on a real proxy
// state, router and database, with the seams start-up installs, to a recording loopback upstream:
// the URL, the credential and the exact body Gemini receives, the turns the state's shadow store
// replays, and the refusals that send nothing.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/provider_meta.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/proxy/claude_gemini/shadow.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/providers/install.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy::providers {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using forwarder::ForwardOutcome;
using forwarder::ForwarderSeams;
using testing::FakeHttpServer;

// use_future wants a default-constructible result.
asio::awaitable<std::optional<ForwardOutcome>> optional_outcome(asio::awaitable<ForwardOutcome> task) {
  co_return co_await std::move(task);
}

HeaderMap claude_code_headers() {
  HeaderMap map;
  map.append("x-api-key", std::string(kProxyPlaceholderKey));
  map.append("anthropic-version", "2023-06-01");
  map.append("content-type", "application/json");
  return map;
}

class GeminiForwardTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    before_ = ForwarderSeams::installed();
    install_forwarder_seams();
    state_ = ProxyState::create(ProxyConfig{.listen_address = "127.0.0.1", .listen_port = 1}, db_, nullptr, &clock_);
  }
  void TearDown() override { ForwarderSeams::install(before_); }

  // A Claude provider `id` on the fake upstream whose upstream speaks Gemini, stored as the router
  // would find it.
  Provider provider(std::string id) {
    Provider p;
    p.id = std::move(id);
    p.name = "Provider " + p.id;
    p.settings_config = json::parse(R"({"env":{"ANTHROPIC_BASE_URL":")" + upstream_.base_url() +
                                    R"(","ANTHROPIC_API_KEY":"gm-key"},"api_format":"gemini_native"})");
    p.meta = ProviderMeta{};
    sql(fmt::format("INSERT OR IGNORE INTO providers (id, app_type, name, settings_config) VALUES ('{}', 'claude', "
                    "'{}', '{{}}')",
                    p.id, p.name));
    return p;
  }

  // One Claude Code request through the loop; the client's own session id is `client_session_`
  // when set (otherwise the forwarder's generated "session-1").
  ForwardOutcome forward(const Provider& p, std::string_view endpoint, const json::value& body) {
    forwarder::ForwarderSettings settings;
    settings.state = state_;
    settings.current_provider_id = p.id;
    settings.max_provider_attempts = 1;
    settings.session_id = client_session_.value_or("session-1");
    settings.session_client_provided = client_session_.has_value();
    ForwarderSeams seams = ForwarderSeams::installed();
    seams.tasks = tasks_;
    forwarder::RequestForwarder forwarder(std::move(settings), std::move(seams));
    auto outcome = io_.run(optional_outcome(
        forwarder.forward_with_retry("POST", endpoint, body, claude_code_headers(), {}, AppType::Claude, {p})));
    tasks_->wait_idle();
    return std::move(*outcome);
  }

  std::vector<FakeHttpServer::Request> sent() const { return upstream_.requests(); }

  FakeHttpServer upstream_{[](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, R"({"candidates":[]})"};
  }};
  testing::ManualClock clock_;
  testing::IoRunner io_{2};
  ProxyState state_;
  ForwarderSeams before_;
  std::shared_ptr<forwarder::DetachedTasks> tasks_ = std::make_shared<forwarder::DetachedTasks>();
  std::optional<std::string> client_session_;
};

// Claude Code to a Gemini-format provider: the model's generateContent URL (the streamed one with
// "alt=sse"), the provider's key as "x-goog-api-key", and the translated body.
TEST_F(GeminiForwardTest, ClaudeCodeReachesGeminiProvidersTranslated) {
  const Provider p = provider("gem");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    json::value body = json::parse(
        R"({"model":"gemini-2.5-pro","max_tokens":64,"system":"be brief","top_k":3,)"
        R"("thinking":{"type":"enabled","budget_tokens":2048},"messages":[{"role":"user","content":"hi"}],)"
        R"("tools":[{"name":"ls","input_schema":{"type":"object","properties":{"dir":{"type":"string"}}}}]})");
    body.as_object()["stream"] = stream;
    const std::size_t before = sent().size();
    auto outcome = forward(p, "/v1/messages?beta=true", body);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    EXPECT_EQ(outcome->api_format, std::optional<std::string>("gemini_native"));
    ASSERT_EQ(sent().size(), before + 1);
    const auto request = sent().back();
    EXPECT_EQ(request.target, stream ? "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"
                                     : "/v1beta/models/gemini-2.5-pro:generateContent");
    EXPECT_EQ(request.header("x-goog-api-key"), std::optional<std::string>("gm-key"));
    EXPECT_EQ(request.header("x-api-key"), std::nullopt);
    EXPECT_EQ(request.header("authorization"), std::nullopt);
    EXPECT_EQ(request.body,
              R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],)"
              R"("generationConfig":{"maxOutputTokens":64,"thinkingConfig":{"thinkingBudget":1024}},)"
              R"("systemInstruction":{"parts":[{"text":"be brief"}]},)"
              R"("tools":[{"functionDeclarations":[{"description":"","name":"ls",)"
              R"("parameters":{"properties":{"dir":{"type":"string"}},"type":"object"}}]}]})");
  }
}

// The turns recorded in the proxy state's store come back in the next request of the same client
// session: the recorded parts with their signatures, without the synthetic call id, the function
// response still named. Without the client's own session id nothing is replayed, and a Gemini 3
// model gets the skip signature on the call the client sent.
TEST_F(GeminiForwardTest, TurnsRecordedInTheStateReplayForTheClientsSession) {
  const Provider p = provider("gem3");
  const auto recorded = [] {
    return json::parse(R"({"role":"model","parts":[{"text":"Listing.","thought":true},)"
                       R"({"functionCall":{"name":"Bash","args":{"command":"ls"},"id":"gemini_synth_9f"},)"
                       R"("thoughtSignature":"sig-recorded"}]})");
  };
  const auto calls = [] {
    std::vector<GeminiToolCallMeta> out;
    out.emplace_back(std::string("gemini_synth_9f"), "Bash", json::parse(R"({"command":"ls"})"), "sig-recorded");
    return out;
  };
  // The same turn under the client's session and under the id the forwarder makes up without one.
  state_.gemini_shadow->record_assistant_turn("gem3", "client-s", recorded(), calls());
  state_.gemini_shadow->record_assistant_turn("gem3", "session-1", recorded(), calls());
  const json::value body = json::parse(
      R"({"model":"gemini-3-pro-preview","max_tokens":64,"messages":[{"role":"user","content":"list"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Listing."},)"
      R"({"type":"tool_use","id":"gemini_synth_9f","name":"Bash","input":{"command":"ls"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"gemini_synth_9f","content":"a.txt"}]}]})");
  // The function response (named, without the synthetic id) and what follows the contents.
  const std::string tail =
      R"({"parts":[{"functionResponse":{"name":"Bash","response":{"content":"a.txt"}}}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":64}})";

  client_session_ = "client-s";
  auto replayed = forward(p, "/v1/messages", body);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().error.to_string();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].target, "/v1beta/models/gemini-3-pro-preview:generateContent");
  EXPECT_EQ(sent()[0].body,
            R"({"contents":[{"parts":[{"text":"list"}],"role":"user"},)"
            R"({"parts":[{"text":"Listing.","thought":true},{"functionCall":{"args":{"command":"ls"},"name":"Bash"},)"
            R"("thoughtSignature":"sig-recorded"}],"role":"model"},)" +
                tail);

  client_session_.reset();
  auto fresh = forward(p, "/v1/messages", body);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().error.to_string();
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].body,
            R"({"contents":[{"parts":[{"text":"list"}],"role":"user"},)"
            R"({"parts":[{"text":"Listing."},{"functionCall":{"args":{"command":"ls"},"name":"Bash"},)"
            R"("thoughtSignature":"skip_thought_signature_validator"}],"role":"model"},)" +
                tail);
}

// A request Gemini cannot carry is refused with the translation's message and sends nothing.
TEST_F(GeminiForwardTest, RefusalsSendNothing) {
  const Provider p = provider("gem");
  const json::value body = json::parse(
      R"({"model":"gemini-2.5-pro","max_tokens":64,"messages":[{"role":"user","content":[{"type":"text","text":"see"},)"
      R"({"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}]}]})");
  auto refused = forward(p, "/v1/messages", body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, ProxyError::transform("Gemini Native only supports base64 image sources, got `url`"));
  EXPECT_EQ(refused.error().error.to_string(), "格式转换错误: Gemini Native only supports base64 image sources, got `url`");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace vevodaz::proxy::providers
