// One forwarding attempt over a loopback upstream: what reaches the upstream byte for byte, what
// never does (refusals), and whose credential signs the request.
#include <atomic>
#include <mutex>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/provider_meta.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/forwarder/forward_self_loop.h"
#include "engine/proxy/forwarder/original_header_cases.h"
#include "engine/proxy/forwarder/send.h"
#include "engine/proxy/upstream/http_client.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/temp_home.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;

// An Anthropic key provider family (or a Gemini-named one that translates with a given function).
class TestAdapter final : public ProviderAdapter {
 public:
  TestAdapter(std::string name, std::string base_url, AuthStrategy strategy = AuthStrategy::Anthropic)
      : name_(std::move(name)), base_url_(std::move(base_url)), strategy_(strategy) {}
  std::string_view name() const override { return name_; }
  std::expected<std::string, ProxyError> extract_base_url(const Provider&) const override { return base_url_; }
  std::optional<AuthInfo> extract_auth(const Provider&) const override {
    return AuthInfo{"sk-provider-key", std::nullopt, strategy_};
  }
  std::string build_url(std::string_view base, std::string_view endpoint) const override {
    std::string url(base);
    if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + std::string(endpoint);
  }
  std::expected<AuthHeaders, ProxyError> get_auth_headers(const AuthInfo& auth) const override {
    if (auth.strategy == AuthStrategy::GitHubCopilot) return AuthHeaders{{"authorization", "Bearer " + auth.api_key}};
    return AuthHeaders{{"x-api-key", auth.api_key}};
  }
  bool needs_transform(const Provider&) const override { return static_cast<bool>(transform); }
  std::expected<json::value, ProxyError> transform_request(json::value body, const Provider&) const override {
    transform(body);
    return body;
  }
  std::function<void(json::value&)> transform;

 private:
  std::string name_;
  std::string base_url_;
  AuthStrategy strategy_;
};

// Claude-side translation that passes every format through unchanged.
class PassThroughClaude final : public ClaudeTranslation {
 public:
  std::expected<json::value, ProxyError> transform_for_api_format(json::value body, const Provider&,
                                                                  std::string_view,
                                                                  const std::optional<std::string>&,
                                                                  providers::GeminiShadowStore*) const override {
    return body;
  }
};

// A signed-in GitHub Copilot account "acc" whose API endpoint is `endpoint`; counts token requests.
class FakeSignIn final : public SignInManagers {
 public:
  explicit FakeSignIn(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  boost::asio::awaitable<std::optional<std::string>> codex_resolve_default_account_id(
      std::optional<std::string>) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> codex_token_for_account(std::string) const override {
    co_return std::unexpected(std::string("no"));
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> codex_chatgpt_account_id_for_account(
      std::string) const override {
    co_return std::optional<std::string>{};
  }
  boost::asio::awaitable<std::optional<std::string>> copilot_resolve_default_account_id() const override {
    co_return std::string("acc");
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_token_for_account(
      std::string) const override {
    ++copilot_tokens;
    co_return std::string("copilot-token-123");
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_api_endpoint(std::string) const override {
    co_return endpoint_;
  }
  boost::asio::awaitable<std::optional<std::string>> xai_resolve_default_account_id() const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> xai_token_for_account(std::string) const override {
    co_return std::unexpected(std::string("no"));
  }
  boost::asio::awaitable<std::expected<std::optional<CopilotModelResolution>, CopilotSignInError>>
  copilot_resolve_model(std::string, std::string model, CopilotTransport) const override {
    if (resolve_error) co_return std::unexpected(*resolve_error);
    co_return CopilotModelResolution{.model_id = model, .endpoint = "/responses", .is_chat_completions = false};
  }
  mutable std::atomic<int> copilot_tokens{0};
  std::optional<CopilotSignInError> resolve_error;

 private:
  std::string endpoint_;
};

// Upstream clients that never reach the network: every request is recorded (URL and headers) and
// answered 200 with a small JSON body.
class RecordingClients final : public UpstreamClients {
 public:
  std::optional<std::string> current_proxy_url() const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_raw(
      std::string_view url, std::string_view, const HeaderMap& headers, std::string_view,
      const std::optional<OriginalHeaderCases>&, const std::optional<std::string>&,
      std::chrono::milliseconds) const override {
    record(url, headers);
    co_return answer();
  }
  boost::asio::awaitable<std::expected<ProxyResponse, http_client::SendError>> send_pooled(
      http_client::Request request) const override {
    record(request.url, request.headers);
    co_return answer();
  }
  std::vector<std::pair<std::string, HeaderMap>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void record(std::string_view url, const HeaderMap& headers) const {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::string(url), headers);
  }
  static ProxyResponse answer() {
    HeaderMap headers;
    headers.append("content-type", "application/json");
    return ProxyResponse::buffered(200, std::move(headers), R"({"ok":true})");
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, HeaderMap>> sent_;  // guarded by mutex_
};

// The application handle only has to exist: the sign-in managers are reached through it.
class NullAppHandle final : public AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, const json::value&) override { return {}; }
  void refresh_tray_menu() override {}
  void schedule_tray_status_check() override {}
  boost::asio::awaitable<Result<bool>> record_failover_route(AppType, std::string) override { co_return false; }
};

Provider make_provider(std::string id = "p1") {
  Provider provider;
  provider.id = std::move(id);
  provider.name = "Provider " + provider.id;
  provider.settings_config = json::object{};
  provider.meta = ProviderMeta{};
  return provider;
}

HeaderMap client_headers(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  HeaderMap map;
  for (auto [name, value] : pairs) map.append(name, std::string(value));
  return map;
}

// `forward` with a result the test runner can default-construct.
boost::asio::awaitable<std::optional<std::expected<AttemptOutput, ProxyError>>> forward_once(
    RequestForwarder& forwarder, const AttemptContext& context, const json::value& body, CodexRoute& route) {
  co_return co_await forwarder.forward(context, body, route);
}

class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest()
      : upstream_([](const FakeHttpServer::Request&) {
          return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
        }) {}

  struct Run {
    std::expected<AttemptOutput, ProxyError> result = std::unexpected(ProxyError::internal("not run"));
    CodexRoute route = CodexRoute::NotApplicable;
    std::optional<std::string> last_model;
  };

  // One attempt of `app` on `provider` through `adapter`, the proxy listening on `listener`.
  Run attempt(const ProviderAdapter& adapter, const Provider& provider, const json::value& body,
              const HeaderMap& headers, AppType app = AppType::Claude, ListenAddress listener = {"127.0.0.1", 1},
              std::string_view endpoint = "/v1/messages", const OriginalHeaderCases* cases = nullptr) {
    ForwarderSettings settings;
    settings.state = ProxyState::create(ProxyConfig{.listen_address = listener.host, .listen_port = listener.port},
                                        nullptr, app_handle_);
    settings.session_id = "session-1";
    ForwarderSeams seams = ForwarderSeams::interim();
    seams.claude = claude_;
    seams.sign_in = sign_in_;
    seams.clients = clients_;
    RequestForwarder forwarder(std::move(settings), std::move(seams));
    AttemptContext context{.app_type = app,
                           .method = "POST",
                           .provider = &provider,
                           .endpoint = endpoint,
                           .headers = &headers,
                           .extensions = {.header_cases = cases},
                           .adapter = &adapter};
    Run run;
    run.result = *io_.run(forward_once(forwarder, context, body, run.route));
    run.last_model = forwarder.last_outbound_model();
    return run;
  }

  testing::TempHome home_;
  testing::IoRunner io_;
  FakeHttpServer upstream_;
  std::shared_ptr<const ClaudeTranslation> claude_ = std::make_shared<ClaudeTranslation>();
  std::shared_ptr<const SignInManagers> sign_in_;
  std::shared_ptr<AppHandle> app_handle_;
  const UpstreamClients* clients_ = nullptr;  // null: the real clients
};

const json::value kBody = json::parse(
    R"({"model":"claude-sonnet-4","_trace":"x","messages":[{"role":"user","content":"hi","_local":1}],)"
    R"("stream":false,"metadata":{"z":1,"a":{"y":2,"_b":3,"c":4}},"max_tokens":64})");

TEST_F(ForwardTest, ToolCasedAnthropicRequestReachesTheUpstreamExactly) {
  TestAdapter adapter("Claude", upstream_.base_url());
  const Provider provider = make_provider();
  const std::string placeholder(kProxyPlaceholderKey);
  const HeaderMap headers = client_headers({{"host", "127.0.0.1:15721"},
                                            {"x-api-key", placeholder},
                                            {"anthropic-version", "2023-06-01"},
                                            {"content-type", "application/json"},
                                            {"x-trace-id", "t-1"},
                                            {"x-custom-thing", "kept"}});
  const std::string raw_head =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:15721\r\nX-Api-Key: " + placeholder +
      "\r\nAnthropic-Version: 2023-06-01\r\nContent-Type: application/json\r\nX-Trace-Id: t-1\r\n"
      "X-Custom-THING: kept\r\n\r\n";
  const OriginalHeaderCases cases = OriginalHeaderCases::from_raw_bytes(raw_head);
  const json::value before = kBody;

  Run run = attempt(adapter, provider, kBody, headers, AppType::Claude, {"127.0.0.1", 1}, "/v1/messages", &cases);

  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  EXPECT_EQ(run.result->api_format, std::optional<std::string>("anthropic"));
  EXPECT_EQ(run.result->outbound_model, std::optional<std::string>("claude-sonnet-4"));
  EXPECT_EQ(run.last_model, std::optional<std::string>("claude-sonnet-4"));
  EXPECT_EQ(run.route, CodexRoute::NotApplicable);
  EXPECT_EQ(kBody, before);  // the client's body is never changed

  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.body,
            R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],"metadata":{"a":{"c":4,"y":2},"z":1},)"
            R"("model":"claude-sonnet-4","stream":false})");
  const FakeHttpServer::Headers expected_headers = {
      {"Host", upstream_.base_url().substr(std::string("http://").size())},
      {"X-Api-Key", "sk-provider-key"},
      {"Anthropic-Version", "2023-06-01"},
      {"Content-Type", "application/json"},
      {"X-Custom-THING", "kept"},
      {"anthropic-beta", "claude-code-20250219"},
      {"Content-Length", std::to_string(sent.body.size())},
  };
  EXPECT_EQ(sent.headers, expected_headers);
}

TEST_F(ForwardTest, BodyOverridesMergeUnderProtectionAndHeaderOverridesSkipProtectedNames) {
  TestAdapter adapter("Claude", upstream_.base_url());
  Provider provider = make_provider();
  LocalProxyRequestOverrides overrides;
  overrides.headers = {{"Authorization", "Bearer stolen"}, {"X-Extra", "on"}, {"Content-Type", "text/plain"},
                       {"X-Bad", "a\nb"}};
  overrides.body = json::parse(R"({"stream":true,"temperature":0.2,"_private":1,"metadata":{"b":5}})");
  provider.meta->local_proxy_request_overrides = overrides;

  Run run = attempt(adapter, provider, kBody, client_headers({{"x-api-key", "PROXY_MANAGED"}}));

  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  const auto sent = upstream_.requests().at(0);
  EXPECT_EQ(sent.body,
            R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],)"
            R"("metadata":{"a":{"c":4,"y":2},"b":5,"z":1},"model":"claude-sonnet-4","stream":false,"temperature":0.2})");
  EXPECT_EQ(sent.header("x-extra"), std::optional<std::string>("on"));
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(sent.header("x-bad"), std::nullopt);
  EXPECT_EQ(sent.header("x-api-key"), std::optional<std::string>("sk-provider-key"));
}

TEST_F(ForwardTest, CopilotProviderGetsItsTokenAndNoOverrides) {
  auto sign_in = std::make_shared<FakeSignIn>(upstream_.base_url());
  sign_in_ = sign_in;
  app_handle_ = std::make_shared<NullAppHandle>();
  claude_ = std::make_shared<PassThroughClaude>();
  TestAdapter adapter("Claude", upstream_.base_url(), AuthStrategy::GitHubCopilot);
  Provider provider = make_provider();
  provider.meta->provider_type = "github_copilot";
  LocalProxyRequestOverrides overrides;
  overrides.headers = {{"X-Extra", "on"}};
  overrides.body = json::parse(R"({"temperature":0.2})");
  provider.meta->local_proxy_request_overrides = overrides;

  Run run = attempt(adapter, provider, kBody, client_headers({{"authorization", "Bearer PROXY_MANAGED"}}));

  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  EXPECT_EQ(run.result->api_format, std::optional<std::string>("openai_chat"));
  EXPECT_EQ(sign_in->copilot_tokens.load(), 1);
  const auto sent = upstream_.requests().at(0);
  EXPECT_EQ(sent.target, "/chat/completions");
  EXPECT_EQ(sent.header("authorization"), std::optional<std::string>("Bearer copilot-token-123"));
  EXPECT_EQ(sent.header("x-extra"), std::nullopt);
  EXPECT_EQ(json::parse(sent.body).as_object().contains("temperature"), false);
}

// A provider delivered by an import link can name the Copilot host anywhere in its URL: only a
// URL whose host is the Copilot API (or under it) makes a provider Copilot.
TEST_F(ForwardTest, CopilotDomainInQueryOrPathDoesNotObtainTheCopilotToken) {
  auto sign_in = std::make_shared<FakeSignIn>("https://api.githubcopilot.com");
  sign_in_ = sign_in;
  app_handle_ = std::make_shared<NullAppHandle>();
  for (const std::string suffix : {"/?x=api.githubcopilot.com", "/api.githubcopilot.com/v1",
                                   "/?u=https://api.githubcopilot.com/"}) {
    SCOPED_TRACE(suffix);
    TestAdapter adapter("Claude", upstream_.base_url() + suffix);
    Run run = attempt(adapter, make_provider(), kBody, client_headers({{"x-api-key", "PROXY_MANAGED"}}));
    ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
    EXPECT_EQ(run.result->api_format, std::optional<std::string>("anthropic"));
  }
  EXPECT_EQ(sign_in->copilot_tokens.load(), 0);
  for (const auto& sent : upstream_.requests()) {
    EXPECT_EQ(sent.header("x-api-key"), std::optional<std::string>("sk-provider-key"));
    EXPECT_EQ(sent.header("authorization"), std::nullopt);
  }
}

TEST_F(ForwardTest, SelfLoopGuardRefusesTheOwnListenerAndSendsNothing) {
  const std::uint16_t port = upstream_.port();
  struct Case {
    std::string base_url;
    ListenAddress listener;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(port), {"127.0.0.1", port}, true},
      {"http://localhost:" + std::to_string(port), {"127.0.0.1", port}, true},
      {"http://localhost:" + std::to_string(port), {"[::1]", port}, true},
      {"http://127.0.0.1:" + std::to_string(port), {"0.0.0.0", port}, true},
      // Another port, and a listener bound by name, are not this proxy's listener.
      {"http://127.0.0.1:" + std::to_string(port), {"127.0.0.1", static_cast<std::uint16_t>(port + 1)}, false},
      {"http://127.0.0.1:" + std::to_string(port), {"localhost", port}, false},
      {"http://127.0.0.1:" + std::to_string(port), {"127.0.0.1", 0}, false},
  };
  std::size_t reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + " listener " + c.listener.host + ":" + std::to_string(c.listener.port));
    TestAdapter adapter("Claude", c.base_url);
    Run run = attempt(adapter, make_provider(), kBody, client_headers({{"x-api-key", "PROXY_MANAGED"}}),
                      AppType::Claude, c.listener);
    if (c.refused) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error(), ProxyError::config(std::string(kSelfLoopMessage)));
      EXPECT_EQ(run.last_model, std::nullopt);  // refused before the outbound model is known
    } else {
      ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
      ++reached;
    }
    EXPECT_EQ(upstream_.requests().size(), reached);
  }
}

// Every attempt checks its finished headers: a header that still carries the placeholder key (here
// one the tool sent of its own) never goes to a managed-account upstream, whose answer would
// otherwise be a sign-in refusal naming our key.
TEST_F(ForwardTest, ThePlaceholderKeyNeverReachesAManagedAccountUpstream) {
  RecordingClients clients;
  clients_ = &clients;
  const std::string placeholder(kProxyPlaceholderKey);
  const HeaderMap headers = client_headers({{"x-api-key", placeholder}, {"x-custom-thing", "key " + placeholder}});
  struct Case {
    std::string base_url;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"https://api.x.ai", true},
      {"https://chatgpt.com/backend-api/codex", true},
      {"https://api.example.com", false},
      {"https://chatgpt.com", false},  // not the Codex backend
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    TestAdapter adapter("Claude", c.base_url);
    Run run = attempt(adapter, make_provider(), kBody, headers);
    if (c.refused) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error(),
                ProxyError::auth(fmt::format("Managed account proxy auth was not resolved; {} must not be sent upstream",
                                             kProxyPlaceholderKey)));
    } else {
      ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
      ++sent;
      EXPECT_EQ(clients.sent().back().second.get("x-api-key"), std::optional<std::string_view>("sk-provider-key"));
    }
    EXPECT_EQ(clients.sent().size(), sent);
  }
}

TEST_F(ForwardTest, UnserialisableBodyIsAnInternalErrorAndNothingIsSent) {
  TestAdapter adapter("Gemini", upstream_.base_url());
  adapter.transform = [](json::value& body) {
    body.as_object()["temperature"] = std::numeric_limits<double>::infinity();
  };
  const json::value before = kBody;

  Run run = attempt(adapter, make_provider(), kBody, client_headers({{"x-goog-api-key", "PROXY_MANAGED"}}),
                    AppType::Gemini, {"127.0.0.1", 1}, "/v1beta/models/gemini:generateContent");

  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(),
            ProxyError::internal("Failed to serialize request body: cannot write a non-finite number as JSON"));
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_EQ(kBody, before);
}

TEST_F(ForwardTest, ManagedProviderWithoutTheApplicationRefusesBeforeSending) {
  TestAdapter adapter("Claude", upstream_.base_url(), AuthStrategy::XaiOAuth);
  Run run = attempt(adapter, make_provider(), kBody, client_headers({{"x-api-key", "PROXY_MANAGED"}}));
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), ProxyError::auth("xAI OAuth 认证不可用（无 AppHandle）"));
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ForwardTest, CodexResponsesRouteIsReportedAndTranslationsNotBuiltNameTheirFormat) {
  TestAdapter adapter("Codex", upstream_.base_url());
  Provider provider = make_provider();
  provider.settings_config = json::parse(R"({"api_format":"openai_chat"})");
  const json::value body = json::parse(R"({"model":"gpt-5","input":"hi"})");

  Run run = attempt(adapter, provider, body, client_headers({{"authorization", "Bearer PROXY_MANAGED"}}),
                    AppType::Codex, {"127.0.0.1", 1}, "/v1/responses");

  EXPECT_EQ(run.route, CodexRoute::ChatCompletions);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind(), ProxyError::Kind::TransformError);
  EXPECT_NE(run.result.error().text().find("openai_chat"), std::string::npos);
  EXPECT_EQ(run.last_model, std::optional<std::string>("gpt-5"));
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ForwardTest, CodexOnCopilotCapabilityFailures) {
  auto sign_in = std::make_shared<FakeSignIn>(upstream_.base_url());
  TestAdapter adapter("Codex", upstream_.base_url(), AuthStrategy::GitHubCopilot);
  Provider provider = make_provider();
  provider.meta->provider_type = "github_copilot";
  const HeaderMap headers = client_headers({{"authorization", "Bearer PROXY_MANAGED"}});
  const json::value with_model = json::parse(R"({"model":" gpt-5 ","input":"hi"})");
  const json::value without_model = json::parse(R"({"input":"hi"})");

  struct Case {
    const json::value* body;
    bool app;
    std::optional<CopilotSignInError> error;
    ProxyError expected;
  };
  const std::vector<Case> cases = {
      {&without_model, true, std::nullopt,
       ProxyError::invalid_request("Codex Copilot requests require a non-empty string model")},
      {&with_model, false, std::nullopt,
       ProxyError::config("GitHub Copilot capabilities for model gpt-5 cannot be resolved: AppHandle unavailable")},
      {&with_model, true, CopilotSignInError{CopilotSignInError::Kind::Network, "timeout"},
       ProxyError::forward_failed("Failed to resolve GitHub Copilot capabilities for model gpt-5: timeout")},
      {&with_model, true, CopilotSignInError{CopilotSignInError::Kind::Auth, "not subscribed"},
       ProxyError::auth("Failed to resolve GitHub Copilot capabilities for model gpt-5: not subscribed")},
      {&with_model, true, CopilotSignInError{CopilotSignInError::Kind::Config, "bad domain"},
       ProxyError::config("Failed to resolve GitHub Copilot capabilities for model gpt-5: bad domain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.to_string());
    sign_in->resolve_error = c.error;
    sign_in_ = sign_in;
    app_handle_ = c.app ? std::make_shared<NullAppHandle>() : nullptr;
    Run run = attempt(adapter, provider, *c.body, headers, AppType::Codex, {"127.0.0.1", 1}, "/v1/responses");
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), c.expected);
    EXPECT_EQ(run.route, CodexRoute::NotApplicable);
  }
  EXPECT_EQ(sign_in->copilot_tokens.load(), 0);
  EXPECT_TRUE(upstream_.requests().empty());
}

// Records the privacy filter's calls: it runs on the client's body, the override and the final body.
class RecordingFilter final : public RectifierHooks {
 public:
  std::size_t redact_privacy(json::value& body, const std::array<std::string_view, 6>& labels,
                             bool) const override {
    std::lock_guard lock(mutex_);
    first_labels.emplace_back(labels[0]);
    if (body.is_object() && body.as_object().contains("secret")) {
      body.as_object()["secret"] = labels[5];
      return 1;
    }
    return 0;
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> first_labels;
};

TEST_F(ForwardTest, PrivacyFilterRunsOnClientOverrideAndUpstreamBodies) {
  TestAdapter adapter("Claude", upstream_.base_url());
  Provider provider = make_provider();
  LocalProxyRequestOverrides overrides;
  overrides.body = json::parse(R"({"secret":"sk-live-override"})");
  provider.meta->local_proxy_request_overrides = overrides;
  auto filter = std::make_shared<RecordingFilter>();

  ForwarderSettings settings;
  settings.state = ProxyState::create(ProxyConfig{.listen_address = "127.0.0.1", .listen_port = 1}, nullptr, nullptr);
  settings.privacy_filter_config.enabled = true;
  ForwarderSeams seams = ForwarderSeams::interim();
  seams.rectifiers = filter;
  RequestForwarder forwarder(std::move(settings), std::move(seams));
  const HeaderMap headers = client_headers({{"x-api-key", "PROXY_MANAGED"}});
  AttemptContext context{.app_type = AppType::Claude, .method = "POST", .provider = &provider,
                         .endpoint = "/v1/messages", .headers = &headers, .adapter = &adapter};
  CodexRoute route = CodexRoute::NotApplicable;
  auto result = *io_.run(forward_once(forwarder, context, kBody, route));

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(filter->first_labels, (std::vector<std::string>{"[EMAIL]", "[EMAIL]", "[EMAIL]"}));
  EXPECT_EQ(json::parse(upstream_.requests().at(0).body).at("secret"), json::value("[SECRET]"));
  EXPECT_EQ(overrides.body->at("secret"), json::value("sk-live-override"));  // the provider's record is untouched
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
