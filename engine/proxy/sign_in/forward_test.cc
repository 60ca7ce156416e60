// Signed-in accounts end to end: `forward_with_retry` on a real proxy state, router and database,
// with the sign-in seam start-up installs over the store files of the engine directory. The pinned
// https sign-in and API hosts are reached through a proxy whose CONNECT map leads to one loopback
// TLS fake holding a certificate for all of them.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/core/provider_meta.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/providers/install.h"
#include "engine/proxy/sign_in/managers.h"
#include "engine/proxy/sign_in/xai_oauth_auth.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "testing/io_runner.h"
#include "testing/manual_clock.h"
#include "testing/streaming_upstream.h"
#include "testing/test_pki.h"

namespace vevodaz::proxy::providers {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using forwarder::ForwardOutcome;
using forwarder::ForwarderSeams;
using forwarder::ForwarderSettings;
using forwarder::RequestForwarder;
using vevodaz::testing::StreamingUpstream;

class NullAppHandle final : public AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, const json::value&) override { return {}; }
  void refresh_tray_menu() override {}
  void schedule_tray_status_check() override {}
  asio::awaitable<Result<bool>> record_failover_route(AppType, std::string) override { co_return false; }
};

// The Anthropic-to-Responses translation is not this test's subject: the body passes unchanged.
class PassThroughClaude final : public forwarder::ClaudeTranslation {
 public:
  std::expected<json::value, ProxyError> transform_for_api_format(json::value body, const Provider&, std::string_view,
                                                                  const std::optional<std::string>&,
                                                                  GeminiShadowStore*) const override {
    return body;
  }
};

// Keeps the forwarder and the request alive for the whole attempt.
asio::awaitable<std::optional<ForwardOutcome>> run_forward(std::shared_ptr<RequestForwarder> forwarder,
                                                           std::string endpoint, json::value body, HeaderMap headers,
                                                           AppType app, std::vector<Provider> chain) {
  auto task = forwarder->forward_with_retry("POST", endpoint, body, headers, {}, app, std::move(chain));
  co_return co_await std::move(task);
}

HeaderMap client_headers(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  HeaderMap map;
  for (auto [name, value] : pairs) map.append(name, std::string(value));
  return map;
}

const json::value kClaudeBody = json::parse(R"({"model":"gpt-5","max_tokens":64,"stream":false,)"
                                            R"("messages":[{"role":"user","content":"hi"}]})");

class SignInForwardTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    pki_.write_ca(home_.path() / "ca.pem");
    home_.set_env("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
    home_.set_env("HTTPS_PROXY", proxy_.url());
    home_.unset_env("NO_PROXY");
    home_.unset_env("no_proxy");
    for (const auto& host : kHosts) proxy_.map_connect(host + ":443", tls_.port());
    before_ = ForwarderSeams::installed();
    state_ = ProxyState::create(ProxyConfig{.listen_address = "127.0.0.1", .listen_port = 1}, db_,
                                std::make_shared<NullAppHandle>(), &clock_);
  }
  void TearDown() override { ForwarderSeams::install(before_); }

  // The stores as a user's engine directory holds them, then start-up's installs.
  void start_up(std::string_view codex_store, std::string_view xai_store,
                std::optional<std::string_view> copilot_store = std::nullopt) {
    home_.write(".vantrel/vevodaz/codex_oauth_auth.json", codex_store);
    home_.write(".vantrel/vevodaz/xai_oauth_auth.json", xai_store);
    if (copilot_store) home_.write(".vantrel/vevodaz/copilot_auth.json", *copilot_store);
    install_forwarder_seams();
    managers_ = install_sign_in_managers(config::get_app_config_dir());
  }

  Provider provider(AppType app, std::string id, std::string_view type, std::optional<std::string> bound) {
    Provider p;
    p.id = std::move(id);
    p.name = "Provider " + p.id;
    p.settings_config = json::object();
    p.meta = ProviderMeta{};
    p.meta->provider_type = std::string(type);
    if (bound) p.meta->auth_binding = AuthBinding{AuthBindingSource::ManagedAccount, std::string(type), *bound};
    sql(fmt::format("INSERT OR IGNORE INTO providers (id, app_type, name, settings_config) VALUES ('{}', '{}', '{}', "
                    "'{{}}')",
                    p.id, as_str(app), p.name));
    return p;
  }

  std::future<std::optional<ForwardOutcome>> start_forward(AppType app, const Provider& p, std::string_view endpoint,
                                                           const json::value& body, const HeaderMap& headers) {
    ForwarderSettings settings;
    settings.state = state_;
    settings.current_provider_id = p.id;
    settings.max_provider_attempts = 1;
    settings.session_id = "session-1";
    ForwarderSeams seams = ForwarderSeams::installed();
    seams.claude = std::make_shared<const PassThroughClaude>();
    seams.tasks = tasks_;
    auto forwarder = std::make_shared<RequestForwarder>(std::move(settings), std::move(seams));
    return asio::co_spawn(io_.context(), run_forward(forwarder, std::string(endpoint), body, headers, app, {p}),
                          asio::use_future);
  }

  // Answers the next request the TLS fake receives with JSON and returns it.
  StreamingUpstream::Request answer(unsigned status, const std::string& body) {
    auto exchange = tls_.next_exchange();
    exchange->write_head(status, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}});
    exchange->write(body);
    exchange->finish();
    return exchange->request;
  }

  vevodaz::testing::TestPki pki_ = vevodaz::testing::TestPki::create();
  inline static const std::vector<std::string> kHosts = {
      "auth.openai.com", "chatgpt.com", "auth.x.ai", "api.x.ai", "api.github.com", "api.githubcopilot.com",
      "api.individual.githubcopilot.com"};
  vevodaz::testing::TestLeaf leaf_ = pki_.issue(kHosts, {});
  StreamingUpstream tls_{StreamingUpstream::Tls{leaf_.cert_pem, leaf_.key_pem}};
  vevodaz::testing::RecordingProxy proxy_;
  vevodaz::testing::ManualClock clock_;
  vevodaz::testing::IoRunner io_{2};
  ProxyState state_;
  ForwarderSeams before_;
  SignInSet managers_;
  std::shared_ptr<forwarder::DetachedTasks> tasks_ = std::make_shared<forwarder::DetachedTasks>();
};

TEST_F(SignInForwardTest, ChatGptAccountProviderSendsTheRefreshedTokenAndItsWorkspace) {
  start_up(fmt::format(R"({{"version":2,"accounts":{{"acct":{{"account_id":"acct","chatgpt_account_id":"ws-7",)"
                       R"("refresh_token":"rt-1","authenticated_at":1,"id_token":"{}"}}}}}})",
                       codex_config::test_support::id_token_for("user-1")),
           "{}");
  const auto seam = ForwarderSeams::installed().sign_in;
  ASSERT_NE(dynamic_cast<const AccountSignIns*>(seam.get()), nullptr);
  // No Copilot store: no account, and nothing is asked of GitHub.
  EXPECT_EQ(io_.run(seam->copilot_token_for_account("x")).error(), "账号不存在: x");
  EXPECT_EQ(io_.run(seam->copilot_resolve_default_account_id()), std::nullopt);
  EXPECT_EQ(io_.run(seam->copilot_ensure_migration_for_default()), (std::expected<void, std::string>()));
  const Provider p = provider(AppType::Claude, "chatgpt", "codex_oauth", std::nullopt);  // the default account
  const HeaderMap client = client_headers({{"x-api-key", kProxyPlaceholderKey}, {"content-type", "application/json"}});

  auto first = start_forward(AppType::Claude, p, "/v1/messages", kClaudeBody, client);
  auto refresh = answer(200, R"({"access_token":"at-chatgpt","expires_in":3600})");
  EXPECT_EQ(refresh.header("host"), "auth.openai.com");
  EXPECT_EQ(refresh.target, "/oauth/token");
  auto upstream = answer(200, R"({"id":"resp_1","object":"response","output":[]})");
  EXPECT_EQ(upstream.header("host"), "chatgpt.com");
  EXPECT_EQ(upstream.target, "/backend-api/codex/responses");
  EXPECT_EQ(upstream.header("authorization"), "Bearer at-chatgpt");
  EXPECT_EQ(upstream.header("chatgpt-account-id"), "ws-7");
  auto outcome = first.get();
  ASSERT_TRUE(outcome && outcome->has_value()) << (*outcome).error().error.to_string();
  tasks_->wait_idle();

  // Within the token's life: straight to the upstream, no second refresh.
  auto second = start_forward(AppType::Claude, p, "/v1/messages", kClaudeBody, client);
  auto again = answer(200, R"({"id":"resp_2","object":"response","output":[]})");
  EXPECT_EQ(again.header("host"), "chatgpt.com");
  EXPECT_EQ(again.header("authorization"), "Bearer at-chatgpt");
  ASSERT_TRUE(second.get()->has_value());
  tasks_->wait_idle();
  for (const auto& line : proxy_.request_lines()) {
    EXPECT_TRUE(line == "CONNECT auth.openai.com:443 HTTP/1.1" || line == "CONNECT chatgpt.com:443 HTTP/1.1") << line;
  }
}

TEST_F(SignInForwardTest, XaiRefusedRefreshMarksTheAccountAndMovesTheDefault) {
  start_up("{}", R"({"version":1,"accounts":{)"
                 R"("a":{"account_id":"a","refresh_token":"ra","authenticated_at":9,"requires_reauth":false},)"
                 R"("b":{"account_id":"b","refresh_token":"rb","authenticated_at":5,"requires_reauth":false}},)"
                 R"("default_account_id":"a"})");
  const Provider p = provider(AppType::Codex, "grok", "xai_oauth", "a");
  const HeaderMap client = client_headers({{"authorization", "Bearer PROXY_MANAGED"}, {"content-type", "application/json"}});
  const json::value body = json::parse(R"({"model":"grok-4","input":"hi","stream":false})");

  auto refused = start_forward(AppType::Codex, p, "/v1/responses", body, client);
  EXPECT_EQ(answer(200, R"({"issuer":"https://auth.x.ai","token_endpoint":"https://auth.x.ai/oauth2/token",)"
                        R"("device_authorization_endpoint":"https://auth.x.ai/oauth2/device"})")
                .target,
            "/.well-known/openid-configuration");
  EXPECT_EQ(answer(401, R"({"error":"invalid_grant"})").target, "/oauth2/token");
  auto outcome = refused.get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_NE(outcome->error().error.to_string().find("账号需要重新登录: a"), std::string::npos)
      << outcome->error().error.to_string();
  tasks_->wait_idle();

  auto store = formats::json::parse(
                   vevodaz::testing::read_file(config::get_app_config_dir() / "xai_oauth_auth.json").value())
                   .value();
  EXPECT_EQ(store.at("accounts").at("a").at("requires_reauth"), json::value(true));
  EXPECT_EQ(store.at("default_account_id"), json::value("b"));
  EXPECT_EQ(managers_.xai->stored_default(), "b");

  // An unbound provider now signs in with b; nothing but the sign-in host and the API were reached.
  const Provider unbound = provider(AppType::Codex, "grok-default", "xai_oauth", std::nullopt);
  auto next = start_forward(AppType::Codex, unbound, "/v1/responses", body, client);
  auto refresh = answer(200, R"({"access_token":"at-b","expires_in":3600})");
  EXPECT_NE(refresh.body.find("refresh_token=rb"), std::string::npos);
  auto upstream = answer(200, R"({"id":"resp_1","object":"response","output":[]})");
  EXPECT_EQ(upstream.header("host"), "api.x.ai");
  EXPECT_EQ(upstream.target, "/v1/responses");
  EXPECT_EQ(upstream.header("authorization"), "Bearer at-b");
  ASSERT_TRUE(next.get()->has_value());
  tasks_->wait_idle();
}

const std::string kCopilotStore =
    R"({"version":3,"accounts":{"12":{"github_token":"gho_user","user":{"login":"octo","id":12},)"
    R"("authenticated_at":5,"github_domain":"github.com"}},"default_account_id":"12"})";
const std::string kCopilotUsage =
    R"({"copilot_plan":"individual","quota_reset_date":"2024-02-01","quota_snapshots":{)"
    R"("chat":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":true},)"
    R"("completions":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":true},)"
    R"("premium_interactions":{"entitlement":300,"remaining":280,"percent_remaining":93.3,"unlimited":false}},)"
    R"("endpoints":{"api":"https://api.individual.githubcopilot.com"}})";
const std::string kCopilotModels =
    R"({"data":[)"
    R"({"id":"claude-sonnet-4","name":"Claude Sonnet 4","vendor":"Anthropic","model_picker_enabled":true,)"
    R"("supported_endpoints":["/chat/completions"]},)"
    R"({"id":"claude-sonnet-4.5","name":"Claude Sonnet 4.5","vendor":"Anthropic","model_picker_enabled":true,)"
    R"("supported_endpoints":["/chat/completions"]},)"
    R"({"id":"gpt-5-mini","name":"GPT-5 mini","vendor":"OpenAI","model_picker_enabled":true,)"
    R"("supported_endpoints":["/chat/completions"]}]})";
const std::string kChatAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// The sign-in work of a Copilot account's first request, in the order the fakes see it: the
// Copilot token exchange, the user information with the account's API base, the model list there.
void expect_copilot_sign_in(const std::function<StreamingUpstream::Request(unsigned, const std::string&)>& answer) {
  auto exchange = answer(200, R"({"token":"tid=fwd;exp=1","expires_at":4102444800})");
  EXPECT_EQ(exchange.header("host"), "api.github.com");
  EXPECT_EQ(exchange.target, "/copilot_internal/v2/token");
  EXPECT_EQ(exchange.header("authorization"), "token gho_user");
  auto usage = answer(200, kCopilotUsage);
  EXPECT_EQ(usage.header("host"), "api.github.com");
  EXPECT_EQ(usage.target, "/copilot_internal/user");
  auto models = answer(200, kCopilotModels);
  EXPECT_EQ(models.header("host"), "api.individual.githubcopilot.com");
  EXPECT_EQ(models.target, "/models");
  EXPECT_EQ(models.header("authorization"), "Bearer tid=fwd;exp=1");
}

TEST_F(SignInForwardTest, ClaudeRequestToCopilotGoesToTheAccountsBaseWithItsTokenAndMappedModel) {
  start_up("{}", "{}", kCopilotStore);
  Provider p = provider(AppType::Claude, "copilot", "github_copilot", std::nullopt);  // the default account
  p.settings_config = json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com"}})");
  const HeaderMap client = client_headers({{"x-api-key", kProxyPlaceholderKey}, {"content-type", "application/json"}});
  const json::value body = json::parse(R"({"model":"claude-sonnet-4-5-20250929","max_tokens":64,"stream":false,)"
                                       R"("messages":[{"role":"user","content":"hi"}]})");

  auto sent = start_forward(AppType::Claude, p, "/v1/messages", body, client);
  expect_copilot_sign_in([&](unsigned status, const std::string& text) { return answer(status, text); });
  auto upstream = answer(200, kChatAnswer);
  EXPECT_EQ(upstream.header("host"), "api.individual.githubcopilot.com");
  EXPECT_EQ(upstream.target, "/chat/completions");
  EXPECT_EQ(upstream.header("authorization"), "Bearer tid=fwd;exp=1");
  EXPECT_EQ(upstream.header("editor-version"), "vscode/1.110.1");
  EXPECT_EQ(upstream.header("copilot-integration-id"), "vscode-chat");
  EXPECT_EQ(upstream.header("x-github-api-version"), "2025-10-01");
  EXPECT_EQ(upstream.header("x-api-key"), std::nullopt);
  auto sent_body = formats::json::parse(upstream.body);
  ASSERT_TRUE(sent_body.has_value()) << upstream.body;
  EXPECT_EQ(sent_body->at("model"), json::value("claude-sonnet-4.5"));
  auto outcome = sent.get();
  ASSERT_TRUE(outcome && outcome->has_value()) << (*outcome).error().error.to_string();
  tasks_->wait_idle();
  for (const auto& line : proxy_.request_lines()) {
    EXPECT_TRUE(line == "CONNECT api.github.com:443 HTTP/1.1" ||
                line == "CONNECT api.individual.githubcopilot.com:443 HTTP/1.1")
        << line;
  }
}

TEST_F(SignInForwardTest, CodexRequestToCopilotTakesTheEndpointItsModelAdvertises) {
  start_up("{}", "{}", kCopilotStore);
  const Provider p = provider(AppType::Codex, "copilot-codex", "github_copilot", "12");
  const HeaderMap client = client_headers({{"authorization", "Bearer PROXY_MANAGED"}, {"content-type", "application/json"}});
  const json::value body = json::parse(R"({"model":"gpt-5-mini","input":"hi","stream":false})");

  auto sent = start_forward(AppType::Codex, p, "/v1/responses", body, client);
  expect_copilot_sign_in([&](unsigned status, const std::string& text) { return answer(status, text); });
  auto upstream = answer(200, kChatAnswer);
  EXPECT_EQ(upstream.header("host"), "api.individual.githubcopilot.com");
  EXPECT_EQ(upstream.target, "/chat/completions");
  EXPECT_EQ(upstream.header("authorization"), "Bearer tid=fwd;exp=1");
  auto sent_body = formats::json::parse(upstream.body);
  ASSERT_TRUE(sent_body.has_value()) << upstream.body;
  EXPECT_EQ(sent_body->at("model"), json::value("gpt-5-mini"));
  EXPECT_TRUE(sent_body->as_object().contains("messages")) << upstream.body;
  auto outcome = sent.get();
  ASSERT_TRUE(outcome && outcome->has_value()) << (*outcome).error().error.to_string();
  tasks_->wait_idle();
}

}  // namespace
}  // namespace vevodaz::proxy::providers
