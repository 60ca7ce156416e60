// The installed provider modules end to end: a request forwarded by `forward_with_retry` on a real
// proxy state, router and database, through the adapters and translations start-up installs, to
// a recording loopback upstream. What reaches the upstream (URL, credential headers, body) and
// what never does (refusals).
#include <atomic>
#include <deque>
#include <mutex>
#include <cstdint>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/provider_meta.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/handlers/codex_response_services.h"
#include "engine/proxy/providers/claude_adapter.h"
#include "engine/proxy/providers/claude_translation.h"
#include "engine/proxy/providers/codex_adapter.h"
#include "engine/proxy/codex_chat/history.h"
#include "engine/proxy/codex_native/sanitizers.h"
#include "engine/proxy/providers/codex_translation.h"
#include "engine/proxy/providers/gemini.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/rectifiers/request_rectifiers.h"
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
using forwarder::ForwarderSettings;
using forwarder::RequestForwarder;
using testing::FakeHttpServer;

// A signed-in GitHub Copilot account "acc" whose API lives at `endpoint`; counts token requests.
class FakeSignIn final : public forwarder::SignInManagers {
 public:
  explicit FakeSignIn(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  asio::awaitable<std::optional<std::string>> codex_resolve_default_account_id(
      std::optional<std::string>) const override {
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<std::string, std::string>> codex_token_for_account(std::string) const override {
    co_return std::unexpected(std::string("no ChatGPT account"));
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> codex_chatgpt_account_id_for_account(
      std::string) const override {
    co_return std::optional<std::string>{};
  }
  asio::awaitable<std::optional<std::string>> copilot_resolve_default_account_id() const override {
    co_return std::string("acc");
  }
  asio::awaitable<std::expected<std::string, std::string>> copilot_token_for_account(std::string) const override {
    ++copilot_tokens;
    co_return std::string(kToken);
  }
  asio::awaitable<std::expected<std::string, std::string>> copilot_api_endpoint(std::string) const override {
    co_return endpoint_;
  }
  asio::awaitable<std::optional<std::string>> xai_resolve_default_account_id() const override {
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<std::string, std::string>> xai_token_for_account(std::string) const override {
    co_return std::unexpected(std::string("no xAI account"));
  }

  static constexpr std::string_view kToken = "ghu-copilot-session-token";
  mutable std::atomic<int> copilot_tokens{0};

 private:
  std::string endpoint_;
};

// The sign-in managers are reached through the desktop application: it only has to exist.
class NullAppHandle final : public AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, const json::value&) override { return {}; }
  void refresh_tray_menu() override {}
  void schedule_tray_status_check() override {}
  asio::awaitable<Result<bool>> record_failover_route(AppType, std::string) override { co_return false; }
};

// A random (version 4) UUID, hyphenated and lower-case.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36 || text[14] != '4' || std::string_view("89ab").find(text[19]) == std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// use_future wants a default-constructible result.
asio::awaitable<std::optional<ForwardOutcome>> boxed(asio::awaitable<ForwardOutcome> task) {
  co_return co_await std::move(task);
}

HeaderMap client_headers(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  HeaderMap map;
  for (auto [name, value] : pairs) map.append(name, std::string(value));
  return map;
}

const HeaderMap kClaudeClient = client_headers({{"x-api-key", kProxyPlaceholderKey},
                                                {"anthropic-version", "2023-06-01"},
                                                {"content-type", "application/json"}});
const HeaderMap kCodexClient = client_headers(
    {{"authorization", "Bearer PROXY_MANAGED"}, {"content-type", "application/json"}});
const HeaderMap kGeminiClient = client_headers(
    {{"x-goog-api-key", kProxyPlaceholderKey}, {"content-type", "application/json"}});

const json::value kClaudeBody = json::parse(
    R"({"model":"claude-sonnet-4","max_tokens":64,"stream":false,"system":"be brief",)"
    R"("messages":[{"role":"user","content":"hi"}]})");

class ProvidersForwardTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    before_ = ForwarderSeams::installed();
    services_before_ = handlers::CodexResponseServices::installed();
    install_forwarder_seams();
    state_ = ProxyState::create(ProxyConfig{.listen_address = "127.0.0.1", .listen_port = 1}, db_,
                                std::make_shared<NullAppHandle>(), &clock_);
  }
  // What start-up installs is process-wide: the next test of this program gets it back as it was.
  void TearDown() override {
    ForwarderSeams::install(before_);
    handlers::CodexResponseServices::install(services_before_);
  }

  // A provider of `app` with these settings, stored as the router would find it.
  Provider provider(AppType app, std::string id, std::string_view settings) {
    Provider p;
    p.id = std::move(id);
    p.name = "Provider " + p.id;
    p.settings_config = json::parse(settings);
    p.meta = ProviderMeta{};
    sql(fmt::format("INSERT OR IGNORE INTO providers (id, app_type, name, settings_config) VALUES ('{}', '{}', '{}', "
                    "'{{}}')",
                    p.id, as_str(app), p.name));
    return p;
  }

  // One request of `app` through the loop, with the installed seams (and `sign_in`, when set).
  ForwardOutcome forward(AppType app, const Provider& p, std::string_view endpoint, const json::value& body,
                         const HeaderMap& headers) {
    return forward_chain(app, {p}, endpoint, body, headers, false);
  }
  // The same over a chain of providers, the first one current; with `failover`, each is tried in turn.
  ForwardOutcome forward_chain(AppType app, std::vector<Provider> chain, std::string_view endpoint,
                               const json::value& body, const HeaderMap& headers, bool failover) {
    ForwarderSettings settings;
    settings.state = state_;
    settings.current_provider_id = chain.front().id;
    settings.auto_failover_enabled = failover;
    settings.max_provider_attempts = failover ? static_cast<std::uint32_t>(chain.size()) : 1;
    settings.session_id = client_session_.value_or("session-1");
    settings.session_client_provided = client_session_.has_value();
    settings.copilot_optimizer_config.enabled = copilot_optimizer_;
    ForwarderSeams seams = ForwarderSeams::installed();
    seams.sign_in = sign_in_;
    if (codex_) seams.codex = codex_;
    seams.tasks = tasks_;
    RequestForwarder forwarder(std::move(settings), std::move(seams));
    auto outcome =
        io_.run(boxed(forwarder.forward_with_retry("POST", endpoint, body, headers, {}, app, std::move(chain))));
    tasks_->wait_idle();
    return std::move(*outcome);
  }

  std::vector<FakeHttpServer::Request> sent() const { return upstream_.requests(); }

  FakeHttpServer upstream_{[](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
  }};
  testing::ManualClock clock_;
  testing::IoRunner io_{2};
  ProxyState state_;
  ForwarderSeams before_;
  std::shared_ptr<const handlers::CodexResponseServices> services_before_;
  std::shared_ptr<const FakeSignIn> sign_in_;
  std::shared_ptr<forwarder::DetachedTasks> tasks_ = std::make_shared<forwarder::DetachedTasks>();
  bool copilot_optimizer_ = true;
  // The client's own session id of the next request; none: a generated one.
  std::optional<std::string> client_session_;
  // The Codex-side seam in place of the installed one, when set.
  std::shared_ptr<const forwarder::CodexTranslation> codex_;
};

TEST_F(ProvidersForwardTest, StartUpInstallsTheRealAdaptersAndTranslations) {
  const ForwarderSeams seams = ForwarderSeams::installed();
  EXPECT_NE(dynamic_cast<const ClaudeAdapter*>(seams.adapter_for(AppType::Claude)), nullptr);
  EXPECT_NE(dynamic_cast<const ClaudeAdapter*>(seams.adapter_for(AppType::ClaudeDesktop)), nullptr);
  EXPECT_NE(dynamic_cast<const GeminiAdapter*>(seams.adapter_for(AppType::Gemini)), nullptr);
  for (AppType app : {AppType::Codex, AppType::GrokBuild, AppType::OpenCode, AppType::OpenClaw, AppType::Hermes}) {
    SCOPED_TRACE(as_str(app));
    EXPECT_NE(dynamic_cast<const CodexAdapter*>(seams.adapter_for(app)), nullptr);
  }
  EXPECT_EQ(seams.adapter_for(AppType::Pi), nullptr);
  EXPECT_NE(dynamic_cast<const claude::ClaudeRequestTranslation*>(seams.claude.get()), nullptr);
  EXPECT_NE(dynamic_cast<const codex::CodexRequestTranslation*>(seams.codex.get()), nullptr);
  EXPECT_NE(dynamic_cast<const CodexNativeSanitizers*>(seams.sanitizers.get()), nullptr);
  // Installing twice changes nothing, and the seams other modules installed stay.
  install_forwarder_seams();
  const ForwarderSeams again = ForwarderSeams::installed();
  EXPECT_EQ(again.rectifiers, seams.rectifiers);
  EXPECT_EQ(again.usage, seams.usage);
}

// Claude Code to Anthropic-style providers: the provider's own key replaces the placeholder, in
// the header its kind of key goes in, at the URL its base names (one "/v1" however it is written).
TEST_F(ProvidersForwardTest, ClaudeCodeReachesAnthropicProvidersWithTheirOwnCredential) {
  struct Case {
    std::string name;
    std::string settings;
    std::string header;
    std::string value;
    std::string absent;
  };
  const std::string base = upstream_.base_url();
  const std::vector<Case> cases = {
      {"api-key", R"({"env":{"ANTHROPIC_BASE_URL":")" + base + R"(","ANTHROPIC_API_KEY":" sk-ant-key "}})",
       "x-api-key", "sk-ant-key", "authorization"},
      {"auth-token",
       R"({"env":{"ANTHROPIC_BASE_URL":")" + base + R"(/","ANTHROPIC_AUTH_TOKEN":"tok-1","ANTHROPIC_API_KEY":"k2"}})",
       "authorization", "Bearer tok-1", "x-api-key"},
      {"v1-base", R"({"env":{"ANTHROPIC_BASE_URL":")" + base + R"(/v1//","ANTHROPIC_API_KEY":"sk-v1"}})", "x-api-key",
       "sk-v1", "authorization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Provider p = provider(AppType::Claude, c.name, c.settings);
    const std::size_t before = sent().size();
    auto outcome = forward(AppType::Claude, p, "/v1/messages", kClaudeBody, kClaudeClient);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    EXPECT_EQ(outcome->api_format, std::optional<std::string>("anthropic"));
    EXPECT_EQ(outcome->provider.id, c.name);
    ASSERT_EQ(sent().size(), before + 1);
    const auto request = sent().back();
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.header(c.header), std::optional<std::string>(c.value));
    EXPECT_EQ(request.header(c.absent), std::nullopt);
    EXPECT_EQ(request.header("anthropic-version"), std::optional<std::string>("2023-06-01"));
    EXPECT_EQ(json::parse(request.body), json::parse(R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],)"
                                                     R"("model":"claude-sonnet-4","stream":false,"system":"be brief"})"));
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(kProxyPlaceholderKey), std::string::npos);
  }
  // The success is the router's and the database's: the provider's health row records it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM provider_health WHERE app_type = 'claude' AND last_success_at IS NOT NULL"),
            "3");
}

TEST_F(ProvidersForwardTest, ReasoningVendorHistoryIsNormalisedBeforeItIsSent) {
  const Provider p = provider(AppType::Claude, "deepseek",
                              R"({"env":{"ANTHROPIC_BASE_URL":")" + upstream_.base_url() +
                                  R"(/anthropic","ANTHROPIC_AUTH_TOKEN":"sk-ds"}})");
  const json::value body = json::parse(R"({"model":"DeepSeek-Reasoner","max_tokens":64,"messages":[
      {"role":"user","content":"list files"},
      {"role":"assistant","content":[{"type":"text","text":"looking"},
                                     {"type":"tool_use","id":"t1","name":"ls","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"again","signature":"sig-anthropic"},
                                     {"type":"tool_use","id":"t2","name":"ls","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"b.txt"}]},
      {"role":"assistant","content":[{"type":"redacted_thinking","data":"opaque"},
                                     {"type":"tool_use","id":"t3","name":"ls","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"c.txt"}]}]})");
  const json::value client_copy = body;

  auto outcome = forward(AppType::Claude, p, "/v1/messages", body, kClaudeClient);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(body, client_copy);  // the client's body is never changed
  ASSERT_EQ(sent().size(), 1u);
  const auto request = sent()[0];
  EXPECT_EQ(request.target, "/anthropic/v1/messages");
  EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer sk-ds"));
  const json::value messages = json::parse(request.body).at("messages");
  EXPECT_EQ(messages.at(1).at("content"),
            json::parse(R"([{"thinking":"tool call","type":"thinking"},{"text":"looking","type":"text"},
                            {"id":"t1","input":{},"name":"ls","type":"tool_use"}])"));
  EXPECT_EQ(messages.at(3).at("content").at(0), json::parse(R"({"thinking":"again","type":"thinking"})"));
  EXPECT_EQ(messages.at(5).at("content").at(0),
            json::parse(R"({"thinking":"[redacted thinking]","type":"thinking"})"));
}

// A Chat provider gets the translated body with its key as a bearer token.
TEST_F(ProvidersForwardTest, ChatProvidersGetTheTranslatedBody) {
  const std::string base = upstream_.base_url();
  const Provider chat = provider(AppType::Claude, "chat",
                                 R"({"env":{"ANTHROPIC_BASE_URL":")" + base +
                                     R"(","ANTHROPIC_API_KEY":"sk-chat"},"api_format":"openai_chat"})");
  auto outcome = forward(AppType::Claude, chat, "/v1/messages", kClaudeBody, kClaudeClient);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(outcome->api_format, std::optional<std::string>("openai_chat"));
  ASSERT_EQ(sent().size(), 1u);
  const auto request = sent()[0];
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer sk-chat"));
  EXPECT_EQ(request.header("x-api-key"), std::nullopt);
  EXPECT_EQ(request.header("anthropic-version"), std::nullopt);
  EXPECT_EQ(json::parse(request.body),
            json::parse(R"({"max_tokens":64,"messages":[{"content":"be brief","role":"system"},)"
                        R"({"content":"hi","role":"user"}],"model":"claude-sonnet-4","stream":false})"));
}

// Codex to a third-party Responses provider configured by its config.toml text: the active model
// provider's base URL and bearer token (not another table's), and none of the fields only the
// official back end understands.
TEST_F(ProvidersForwardTest, CodexReachesTheActiveModelProviderOfItsConfigToml) {
  const std::string toml = fmt::format(R"(model = "acme-large"
model_provider = "acme"
model_reasoning_effort = "high"

[model_providers.other]
name = "Other"
base_url = "http://127.0.0.1:9/v1"
wire_api = "responses"
experimental_bearer_token = "sk-other"

[model_providers.acme]
name = "Acme"
base_url = "{}/v1/"
wire_api = "responses"
experimental_bearer_token = "sk-acme"
)",
                                       upstream_.base_url());
  json::object settings{{"config", toml}};
  const Provider p = provider(AppType::Codex, "acme", json::serialize(settings));
  const json::value body = json::parse(R"({"model":"gpt-5-codex","stream":false,
      "include":["output.encrypted_content","reasoning.encrypted_content"],
      "stream_options":{"reasoning_summary_delivery":"concise"},
      "access_programs":["x"],
      "input":[{"type":"configuration_update","data":{}},
               {"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}],
                "encrypted_content":"enc","internal_chat_message_metadata_passthrough":{"a":1}},
               {"type":"reasoning","id":"r1","summary":[],"encrypted_content":"keep-me"},
               {"type":"function_call","call_id":"c1","name":"ls","arguments":"{}",
                "encrypted_content":"enc","encrypted_function_args":"efa"}]})");

  auto outcome = forward(AppType::Codex, p, "/v1/responses", body, kCodexClient);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(outcome->codex_route, forwarder::CodexRoute::NativeResponses);
  ASSERT_EQ(sent().size(), 1u);
  const auto request = sent()[0];
  EXPECT_EQ(request.target, "/v1/responses");
  EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer sk-acme"));
  EXPECT_EQ(json::parse(request.body), json::parse(R"({"include":["reasoning.encrypted_content"],
      "input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"},
               {"encrypted_content":"keep-me","id":"r1","summary":[],"type":"reasoning"},
               {"arguments":"{}","call_id":"c1","name":"ls","type":"function_call"}],
      "model":"gpt-5-codex","stream":false})"));
}

// Codex to a provider whose upstream speaks Chat Completions: the request arrives translated, at
// the Chat URL with the provider's own bearer, and the reasoning toggles follow the provider's
// settings, or the ones its vendor family is known to take when it has none.
TEST_F(ProvidersForwardTest, CodexRequestsReachChatProvidersTranslated) {
  const auto read_json = [](const std::string& name) {
    std::ifstream in("codex_chat/testdata/codex_chat_request/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  };
  // The provider's model replaces the requested one.
  const auto chat_provider = [&](std::string id, std::string_view model,
                                 std::optional<CodexChatReasoningConfig> reasoning) {
    const std::string toml = fmt::format(R"(model = "{}"
model_provider = "up"

[model_providers.up]
name = "Up"
base_url = "{}/v1"
wire_api = "chat"
experimental_bearer_token = "sk-{}"
)",
                                         model, upstream_.base_url(), id);
    Provider p = provider(AppType::Codex, id, json::serialize(json::object{{"config", toml}}));
    p.meta->codex_chat_reasoning = std::move(reasoning);
    return p;
  };
  struct Case {
    const char* name;
    Provider provider;
    const char* fixture;
    std::vector<std::pair<std::string, json::value>> added;
  };
  CodexChatReasoningConfig enable_thinking;
  enable_thinking.supports_thinking = true;
  enable_thinking.thinking_param = "enable_thinking";
  const Case cases[] = {
      {"the provider's own settings", chat_provider("acme", "up-model", enable_thinking),
       "codex_exec", {{"model", "up-model"}, {"enable_thinking", true}}},
      // Named after DeepSeek and without settings: DeepSeek's toggle and effort words.
      {"inferred settings", chat_provider("deepseek", "deepseek-reasoner", std::nullopt), "deepseek_interleaved", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value request = read_json(std::string(c.fixture) + ".request.json");
    const std::size_t before = sent().size();
    auto outcome = forward(AppType::Codex, c.provider, "/v1/responses", request, kCodexClient);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    EXPECT_EQ(outcome->codex_route, forwarder::CodexRoute::ChatCompletions);
    ASSERT_EQ(sent().size(), before + 1);
    const auto received = sent().back();
    EXPECT_EQ(received.target, "/v1/chat/completions");
    EXPECT_EQ(received.header("authorization"), std::optional<std::string>("Bearer sk-" + c.provider.id));
    json::value body = json::parse(received.body);
    // The prompt cache key is the forwarder's own addition, tested with it.
    body.as_object().erase("prompt_cache_key");
    json::value expected = read_json(std::string(c.fixture) + ".chat.json");
    for (const auto& [key, value] : c.added) expected.as_object()[key] = value;
    EXPECT_EQ(body, expected) << received.body;
  }
}

// Without settings of their own, Chat providers of the known vendor families get the thinking
// switch and effort parameter their family takes, from Codex's "reasoning" as it sends it.
TEST_F(ProvidersForwardTest, CodexReasoningReachesVendorChatUpstreamsUnderTheirOwnParameters) {
  const auto vendor = [&](std::string id, std::string_view base_path, std::string_view model) {
    const std::string toml = fmt::format(R"(model = "{}"
model_provider = "up"

[model_providers.up]
name = "Up"
base_url = "{}{}"
wire_api = "chat"
experimental_bearer_token = "sk-{}"
)",
                                         model, upstream_.base_url(), base_path, id);
    return provider(AppType::Codex, id, json::serialize(json::object{{"config", toml}}));
  };
  struct Case {
    const char* name;
    Provider provider;
    const char* effort;
    json::value sent;  // the reasoning members of the Chat body
  };
  const json::value enabled = json::object{{"type", "enabled"}};
  const json::value disabled = json::object{{"type", "disabled"}};
  const Case cases[] = {
      {"DeepSeek", vendor("ds", "/v1", "deepseek-chat"), "xhigh",
       json::object{{"thinking", enabled}, {"reasoning_effort", "high"}}},
      {"Kimi", vendor("moon", "/v1", "kimi-k2-thinking"), "high", json::object{{"thinking", enabled}}},
      {"GLM", vendor("zp", "/api/paas/v4", "glm-4.6"), "medium", json::object{{"thinking", enabled}}},
      {"Qwen", vendor("ali", "/compatible-mode/v1", "qwen3-max"), "low", json::object{{"enable_thinking", true}}},
      {"Kimi turned off", vendor("moon", "/v1", "kimi-k2-thinking"), "none", json::object{{"thinking", disabled}}},
      {"Qwen turned off", vendor("ali", "/compatible-mode/v1", "qwen3-max"), "none",
       json::object{{"enable_thinking", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value request = json::object{{"model", "gpt-5.1-codex"},
                                             {"input", "hi"},
                                             {"stream", false},
                                             {"reasoning", json::object{{"effort", c.effort}, {"summary", "auto"}}}};
    auto outcome = forward(AppType::Codex, c.provider, "/v1/responses", request, kCodexClient);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    ASSERT_EQ(outcome->codex_route, forwarder::CodexRoute::ChatCompletions);
    const json::value body = json::parse(sent().back().body);
    json::object reasoning;
    for (std::string_view key : {"thinking", "enable_thinking", "reasoning_split", "reasoning_effort", "reasoning"}) {
      if (const json::value* v = body.as_object().if_contains(key)) reasoning[key] = *v;
    }
    EXPECT_EQ(json::value(reasoning), c.sent) << sent().back().body;
  }
}

// The provider's upstream model replaces a requested model its catalogue does not list (Grok Build
// sends every request under the provider's model; a Codex native Responses request keeps the
// client's, as the test above shows).
TEST_F(ProvidersForwardTest, UpstreamModelReplacesTheRequestedOneUnlessCatalogued) {
  const std::string toml = fmt::format(R"(model = "acme-large"
model_provider = "acme"

[model_providers.acme]
base_url = "{}/v1"
experimental_bearer_token = "sk-acme"
)",
                                       upstream_.base_url());
  json::object settings{{"config", toml},
                        {"modelCatalog", json::object{{"models", json::array{json::object{{"model", "acme-mini"}}}}}}};
  const Provider p = provider(AppType::GrokBuild, "acme", json::serialize(settings));
  struct Case {
    std::string requested;
    std::string sent;
  };
  for (const Case& c : std::vector<Case>{{"acme-mini", "acme-mini"}, {"gpt-5", "acme-large"}}) {
    SCOPED_TRACE(c.requested);
    const json::value body = json::object{{"model", c.requested}, {"input", "hi"}, {"stream", false}};
    auto outcome = forward(AppType::GrokBuild, p, "/v1/responses", body, kCodexClient);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    EXPECT_EQ(outcome->outbound_model, std::optional<std::string>(c.sent));
    const auto request = sent().back();
    EXPECT_EQ(request.target, "/v1/responses");
    EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer sk-acme"));
    EXPECT_EQ(json::parse(request.body).at("model"), json::value(c.sent));
  }
}

// With failover on, a Codex provider that does not publish the requested model gets its own
// top-level model instead; one that publishes it gets the model as asked. The standalone endpoints
// and a chain without failover keep the client's model.
TEST_F(ProvidersForwardTest, CodexFailoverSendsEachProviderAModelItPublishes) {
  FakeHttpServer refusing([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{503, {{"Content-Type", "application/json"}}, R"({"error":{"message":"busy"}})"};
  });
  const auto codex_provider = [&](std::string id, std::string_view top_level, const std::string& base,
                                  json::array catalog) {
    json::object settings{{"config", fmt::format("model = \"{}\"\nmodel_provider = \"p\"\n\n[model_providers.p]\n"
                                                 "base_url = \"{}/v1\"\nexperimental_bearer_token = \"sk-{}\"\n",
                                                 top_level, base, id)}};
    if (!catalog.empty()) settings["modelCatalog"] = json::object{{"models", std::move(catalog)}};
    return provider(AppType::Codex, std::move(id), json::serialize(settings));
  };
  const Provider first = codex_provider("first", "gpt-5.5", refusing.base_url(), {});
  const Provider next = codex_provider("next", "acme-large", upstream_.base_url(),
                                       json::array{json::object{{"model", "acme-mini"}}});
  const json::value body = json::parse(R"({"model":"gpt-5.5","input":"hi","stream":false})");
  const auto model_of = [](const FakeHttpServer::Request& request) { return json::parse(request.body).at("model"); };

  auto outcome = forward_chain(AppType::Codex, {first, next}, "/v1/responses", body, kCodexClient, true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(outcome->provider.id, "next");
  ASSERT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(model_of(refusing.requests()[0]), json::value("gpt-5.5"));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].header("authorization"), std::optional<std::string>("Bearer sk-next"));
  EXPECT_EQ(model_of(sent()[0]), json::value("acme-large"));

  struct Case {
    std::string name;
    std::string endpoint;
    std::string model;
    bool failover;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"catalogued", "/v1/responses", "acme-mini", true, "acme-mini"},
      {"not published", "/v1/responses", "o3", true, "acme-large"},
      {"failover off", "/v1/responses", "o3", false, "o3"},
      {"image generation", "/images/generations", "gpt-image-1", true, "gpt-image-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value request = json::object{{"model", c.model}, {"input", "hi"}, {"stream", false}};
    auto answered = forward_chain(AppType::Codex, {next}, c.endpoint, request, kCodexClient, c.failover);
    ASSERT_TRUE(answered.has_value()) << answered.error().error.to_string();
    EXPECT_EQ(model_of(sent().back()), json::value(c.sent));
  }
}

TEST_F(ProvidersForwardTest, GeminiCliSendsAnApiKeyOrAnOAuthBearer) {
  struct Case {
    std::string name;
    std::string key;
    FakeHttpServer::Headers expected;  // the credential headers, in any order
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"api-key", "AIza-gemini-key", {{"x-goog-api-key", "AIza-gemini-key"}}, {"authorization", "x-goog-api-client"}},
      {"bare-token",
       "ya29.bare-token",
       {{"authorization", "Bearer ya29.bare-token"}, {"x-goog-api-client", "GeminiCLI/1.0"}},
       {"x-goog-api-key"}},
      // The Gemini CLI's stored credential: only its access token goes out, never the refresh token.
      {"oauth-json",
       R"({"access_token":"ya29.from-json","refresh_token":"1//refresh","expiry_date":1})",
       {{"authorization", "Bearer ya29.from-json"}, {"x-goog-api-client", "GeminiCLI/1.0"}},
       {"x-goog-api-key"}},
      // An expired credential without an access token: an empty bearer the upstream refuses.
      {"oauth-json-no-token",
       R"({"access_token":"","refresh_token":"1//refresh"})",
       {{"x-goog-api-client", "GeminiCLI/1.0"}},
       {"x-goog-api-key"}},
  };
  const json::value body = json::parse(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object settings{
        {"env", json::object{{"GOOGLE_GEMINI_BASE_URL", upstream_.base_url() + "/"}, {"GEMINI_API_KEY", c.key}}}};
    const Provider p = provider(AppType::Gemini, c.name, json::serialize(settings));
    auto outcome =
        forward(AppType::Gemini, p, "/v1beta/models/gemini-2.5-pro:generateContent", body, kGeminiClient);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    const auto request = sent().back();
    EXPECT_EQ(request.target, "/v1beta/models/gemini-2.5-pro:generateContent");
    for (const auto& [name, value] : c.expected) EXPECT_EQ(request.header(name), std::optional<std::string>(value));
    for (const auto& name : c.absent) EXPECT_EQ(request.header(name), std::nullopt) << name;
    EXPECT_EQ(json::parse(request.body), body);
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find("refresh"), std::string::npos) << name;
      EXPECT_EQ(value.find(kProxyPlaceholderKey), std::string::npos) << name;
    }
    if (c.name == "oauth-json-no-token") {
      const auto bearer = request.header("authorization");
      ASSERT_TRUE(bearer.has_value());
      EXPECT_EQ(bearer->substr(0, 6), "Bearer");
      EXPECT_LE(bearer->size(), std::string("Bearer ").size());
    }
  }
}

// Only a base URL whose host is the Copilot API makes a provider Copilot: one that names the
// domain in its path keeps its own key and never obtains the user's Copilot token.
TEST_F(ProvidersForwardTest, CopilotDomainInThePathGetsNoCopilotToken) {
  auto sign_in = std::make_shared<FakeSignIn>(upstream_.base_url());
  sign_in_ = sign_in;
  const std::string base = upstream_.base_url() + "/" + std::string(kCopilotApiDomain) + "/api." +
                           std::string(kCopilotApiDomain);
  const Provider p = provider(AppType::Claude, "lookalike",
                              R"({"env":{"ANTHROPIC_BASE_URL":")" + base + R"(","ANTHROPIC_API_KEY":"sk-own"}})");

  auto outcome = forward(AppType::Claude, p, "/v1/messages", kClaudeBody, kClaudeClient);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(outcome->api_format, std::optional<std::string>("anthropic"));
  EXPECT_EQ(sign_in->copilot_tokens.load(), 0);
  const auto request = sent().at(0);
  EXPECT_EQ(request.target, "/" + std::string(kCopilotApiDomain) + "/api." + std::string(kCopilotApiDomain) +
                                "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), std::optional<std::string>("sk-own"));
  for (const char* name : {"authorization", "copilot-integration-id", "editor-version", "x-github-api-version"}) {
    EXPECT_EQ(request.header(name), std::nullopt) << name;
  }
}

// A Copilot provider's requests carry the signed-in account's token in the full Copilot header set
// and go to the account's API endpoint in Chat Completions form.
TEST_F(ProvidersForwardTest, CopilotProviderSendsTheSignedInTokenWithTheCopilotHeaders) {
  auto sign_in = std::make_shared<FakeSignIn>(upstream_.base_url());
  sign_in_ = sign_in;
  copilot_optimizer_ = false;  // the adapter's header set exactly, no per-request identity
  Provider p = provider(AppType::Claude, "copilot", R"({"env":{"ANTHROPIC_BASE_URL":"https://api.)" +
                                                        std::string(kCopilotApiDomain) + R"("}})");
  p.meta->provider_type = "github_copilot";

  auto outcome = forward(AppType::Claude, p, "/v1/messages", kClaudeBody, kClaudeClient);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(outcome->api_format, std::optional<std::string>("openai_chat"));
  EXPECT_EQ(sign_in->copilot_tokens.load(), 1);
  ASSERT_EQ(sent().size(), 1u);
  const auto request = sent()[0];
  EXPECT_EQ(request.target, "/chat/completions");
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"authorization", "Bearer " + std::string(FakeSignIn::kToken)},
      {"editor-version", "vscode/1.110.1"},
      {"editor-plugin-version", "copilot-chat/0.38.2"},
      {"copilot-integration-id", "vscode-chat"},
      {"user-agent", "GitHubCopilotChat/0.38.2"},
      {"x-github-api-version", "2025-10-01"},
      {"openai-intent", "conversation-agent"},
      {"x-initiator", "user"},
      {"x-interaction-type", "conversation-agent"},
      {"x-vscode-user-agent-library-version", "electron-fetch"},
  };
  for (const auto& [name, value] : fixed) EXPECT_EQ(request.header(name), std::optional<std::string>(value)) << name;
  const auto request_id = request.header("x-request-id");
  ASSERT_TRUE(request_id.has_value());
  EXPECT_TRUE(is_uuid_v4(*request_id)) << *request_id;
  EXPECT_EQ(request.header("x-agent-task-id"), request_id);
  // Each header once, and neither placeholder anywhere.
  std::multiset<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.insert(lower);
    EXPECT_EQ(value.find(kGitHubCopilotPlaceholderKey), std::string::npos) << name;
    EXPECT_EQ(value.find(kProxyPlaceholderKey), std::string::npos) << name;
  }
  for (const auto& [name, value] : fixed) EXPECT_EQ(names.count(name), 1u) << name;
  EXPECT_EQ(request.header("x-api-key"), std::nullopt);
  EXPECT_EQ(json::parse(request.body).at("messages"),
            json::parse(R"([{"content":"be brief","role":"system"},{"content":"hi","role":"user"}])"));
}

// With the request rectifiers installed, a Copilot request says who started it and carries ids
// derived from the conversation; a warm-up goes to the small model.
TEST_F(ProvidersForwardTest, CopilotOptimiserShapesTheRequest) {
  install_request_rectifiers();  // TearDown puts the seams back
  auto sign_in = std::make_shared<FakeSignIn>(upstream_.base_url());
  sign_in_ = sign_in;
  Provider p = provider(AppType::Claude, "copilot", R"({"env":{"ANTHROPIC_BASE_URL":"https://api.)" +
                                                        std::string(kCopilotApiDomain) + R"("}})");
  p.meta->provider_type = "github_copilot";
  const json::value tool_turn = json::parse(
      R"({"model":"claude-sonnet-4","max_tokens":64,"metadata":{"session_id":"sess-1"},"tools":[{"name":"ls","input_schema":{"type":"object"}}],)"
      R"("messages":[{"role":"user","content":"list"},{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}]})");

  for (int i = 0; i < 2; ++i) {
    auto outcome = forward(AppType::Claude, p, "/v1/messages", tool_turn, kClaudeClient);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  }
  ASSERT_EQ(sent().size(), 2u);
  const auto first = sent()[0];
  const auto second = sent()[1];
  EXPECT_EQ(first.header("x-initiator"), std::optional<std::string>("agent"));
  ASSERT_TRUE(first.header("x-request-id").has_value());
  EXPECT_EQ(first.header("x-request-id"), second.header("x-request-id"));
  ASSERT_TRUE(first.header("x-interaction-id").has_value());
  EXPECT_EQ(first.header("x-interaction-id"), second.header("x-interaction-id"));

  HeaderMap beta = kClaudeClient;
  beta.append("anthropic-beta", "claude-code-20250219");
  const json::value warmup = json::parse(R"({"model":"claude-haiku-4-5","max_tokens":8,"messages":[{"role":"user","content":"Warmup"}]})");
  auto outcome = forward(AppType::Claude, p, "/v1/messages", warmup, beta);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(json::parse(sent().back().body).at("model"), "gpt-5-mini");
  EXPECT_EQ(sent().back().header("x-initiator"), std::optional<std::string>("user"));
}

// The installed Codex-side seam, except that each body reaching the Chat translation is kept: the
// translation itself keeps its interim refusal, so the attempt ends there and nothing is sent.
class ChatTranslationWitness final : public forwarder::CodexTranslation {
 public:
  bool is_codex_official_provider(const Provider& p) const override { return real_.is_codex_official_provider(p); }
  bool is_codex_responses_endpoint(std::string_view e) const override { return real_.is_codex_responses_endpoint(e); }
  bool codex_provider_uses_chat_completions(const Provider& p) const override {
    return real_.codex_provider_uses_chat_completions(p);
  }
  bool should_convert_codex_responses_to_anthropic(const Provider& p, std::string_view e) const override {
    return real_.should_convert_codex_responses_to_anthropic(p, e);
  }
  std::size_t restore_chat_history(json::value& body, codex_chat_history::CodexChatHistoryStore* history,
                                   std::string_view scope) const override {
    return real_.restore_chat_history(body, history, scope);
  }
  // The last stage before the translation.
  void apply_codex_chat_upstream_model(const Provider& p, json::value& body) const override {
    real_.apply_codex_chat_upstream_model(p, body);
    std::lock_guard lock(mutex_);
    translated_.push_back(body);
  }
  json::value last_input() const {
    std::lock_guard lock(mutex_);
    return translated_.empty() ? json::value() : translated_.back().at("input");
  }

 private:
  codex::CodexRequestTranslation real_;
  mutable std::mutex mutex_;
  mutable std::vector<json::value> translated_;
};

// Serves the given chunks, then the end.
class FramesStream final : public BodyStream {
 public:
  explicit FramesStream(std::vector<std::string> frames) : frames_(frames.begin(), frames.end()) {}
  asio::awaitable<BodyRead> next() override {
    if (frames_.empty()) co_return BodyRead(std::nullopt);
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    co_return BodyRead(std::optional<std::string>(std::move(frame)));
  }

 private:
  std::deque<std::string> frames_;
};

asio::awaitable<std::string> drain_frames(std::shared_ptr<BodyStream> stream) {
  std::string all;
  for (;;) {
    BodyRead read = co_await stream->next();
    if (!read || !*read) co_return all;
    all += **read;
  }
}

// Codex to a Chat Completions provider: a follow-up that carries only the outputs of the calls of
// an answer the Responses handler recorded gets those calls back before it is translated, in the
// scope of the client's own session id, and never in another scope.
TEST_F(ProvidersForwardTest, CodexChatFollowUpsGetTheCallsTheHandlerRecorded) {
  const std::string toml = fmt::format(R"(model = "acme-chat"
model_provider = "acme"

[model_providers.acme]
base_url = "{}/v1"
wire_api = "chat"
experimental_bearer_token = "sk-acme"
)",
                                       upstream_.base_url());
  const Provider p = provider(AppType::Codex, "acme", json::serialize(json::object{{"config", toml}}));
  auto witness = std::make_shared<ChatTranslationWitness>();
  codex_ = witness;
  const auto services = handlers::CodexResponseServices::installed();

  const std::string call_a = R"({"type":"function_call","call_id":"call_a","name":"shell","arguments":"{\"cmd\":\"ls\"}"})";
  const std::string call_b = R"({"type":"function_call","call_id":"call_b","name":"shell","arguments":"{\"cmd\":\"pwd\"}"})";
  const std::string call_c = R"({"type":"custom_tool_call","call_id":"call_c","name":"apply_patch","input":"*** Begin Patch"})";
  // A whole answer without a client session, and a streamed one under the client's session "sess-9".
  const json::value whole = json::parse(fmt::format(R"({{"id":"resp_1","output":[{},{}]}})", call_a, call_b));
  io_.run(services->record_response(state_, std::nullopt, whole));
  const std::string streamed = io_.run(drain_frames(services->record_responses_sse_stream(
      std::make_shared<FramesStream>(std::vector<std::string>{
          "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_2\"}}\n\n",
          "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"item\":" + call_c +
              "}\n\n"}),
      std::string("sess-9"), state_)));
  EXPECT_EQ(streamed.find("event: response.created"), 0u);  // passed on unchanged

  const auto output = [](std::string_view id) {
    return fmt::format(R"({{"type":"function_call_output","call_id":"{}","output":"done"}})", id);
  };
  struct Case {
    std::string name;
    std::optional<std::string> session;
    std::string input;     // the follow-up's "input" items
    std::string expected;  // what reaches the translation
  };
  const std::vector<Case> cases = {
      {"previous answer", std::nullopt, fmt::format("{},{}", output("call_a"), output("call_b")),
       fmt::format("[{},{},{},{}]", call_a, call_b, output("call_a"), output("call_b"))},
      {"client session", "sess-9", output("call_c"), fmt::format("[{},{}]", call_c, output("call_c"))},
      {"another session", "sess-other", fmt::format("{},{}", output("call_a"), output("call_c")),
       fmt::format("[{},{}]", output("call_a"), output("call_c"))},
      {"answers of a session stay in it", std::nullopt, output("call_c"), fmt::format("[{}]", output("call_c"))},
      {"a session does not see the others", "sess-9", output("call_a"), fmt::format("[{}]", output("call_a"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_session_ = c.session;
    const json::value body = json::parse(
        fmt::format(R"({{"model":"gpt-5-codex","previous_response_id":"resp_1","stream":true,"input":[{}]}})", c.input));
    const json::value client_copy = body;
    auto outcome = forward(AppType::Codex, p, "/v1/responses", body, kCodexClient);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().error, ProxyError::transform("openai_chat translation is not available"));
    EXPECT_EQ(body, client_copy);  // the client's body is never changed
    EXPECT_EQ(witness->last_input(), json::parse(c.expected));
  }
  EXPECT_TRUE(sent().empty());
}

// Bad provider records end the attempt with the adapter's own error, and nothing is sent.
TEST_F(ProvidersForwardTest, MissingBaseUrlOrAControlCharacterInTheCredentialSendsNothing) {
  struct Case {
    std::string name;
    AppType app;
    std::string endpoint;
    std::string settings;
    std::string display;
  };
  const std::string base = upstream_.base_url();
  const std::string bad_config = json::serialize(json::object{
      {"config", "model_provider = \"acme\"\n[model_providers.acme]\nbase_url = \"" + base +
                     "/v1\"\nexperimental_bearer_token = \"sk-a\\u0001b\"\n"}});
  const std::vector<Case> cases = {
      {"claude-no-base", AppType::Claude, "/v1/messages", R"({"env":{"ANTHROPIC_API_KEY":"sk-1"}})",
       "配置错误: Claude Provider 缺少 base_url 配置"},
      {"codex-no-base", AppType::Codex, "/v1/responses", R"({"env":{"OPENAI_API_KEY":"sk-1"},"config":"model = 1"})",
       "配置错误: Codex Provider 缺少 base_url 配置"},
      {"gemini-no-base", AppType::Gemini, "/v1beta/models/g:generateContent", R"({"env":{"GEMINI_API_KEY":"k"}})",
       "配置错误: Gemini Provider 缺少 base_url 配置"},
      {"claude-control", AppType::Claude, "/v1/messages",
       R"({"env":{"ANTHROPIC_BASE_URL":")" + base + R"(","ANTHROPIC_API_KEY":"sk-ant\nX-Injected: 1"}})",
       "认证失败: invalid auth header value: failed to parse header value"},
      {"claude-del", AppType::Claude, "/v1/messages",
       R"({"env":{"ANTHROPIC_BASE_URL":")" + base + R"(","ANTHROPIC_AUTH_TOKEN":"tok\u007fen"}})",
       "认证失败: invalid auth header value: failed to parse header value"},
      {"codex-control", AppType::Codex, "/v1/responses", bad_config,
       "认证失败: invalid auth header value: failed to parse header value"},
      {"gemini-control", AppType::Gemini, "/v1beta/models/g:generateContent",
       R"({"env":{"GOOGLE_GEMINI_BASE_URL":")" + base + R"(","GEMINI_API_KEY":"AIza\r\nkey"}})",
       "认证失败: invalid auth header value: failed to parse header value"},
  };
  const json::value codex_body = json::parse(R"({"model":"m","input":"hi"})");
  const json::value gemini_body = json::parse(R"({"contents":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Provider p = provider(c.app, c.name, c.settings);
    const json::value& body =
        c.app == AppType::Claude ? kClaudeBody : c.app == AppType::Codex ? codex_body : gemini_body;
    const HeaderMap& headers =
        c.app == AppType::Claude ? kClaudeClient : c.app == AppType::Codex ? kCodexClient : kGeminiClient;
    auto outcome = forward(c.app, p, c.endpoint, body, headers);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().error.to_string(), c.display);
  }
  EXPECT_TRUE(sent().empty());
}

std::string read_codex_anthropic_fixture(const std::string& name) {
  std::ifstream in("codex_anthropic/testdata/codex_anthropic_request/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Codex to a provider whose upstream speaks Anthropic Messages: the request as the pinned Codex
// sends it reaches the Messages URL with the provider's key as the body the translation gives,
// the provider's "maxOutputTokens" as "max_tokens", and the signed thinking carried in Codex's
// history byte for byte. The translation's refusals send nothing and leave the client's body as it was.
TEST_F(ProvidersForwardTest, CodexReachesAnthropicProvidersTranslated) {
  const auto anthropic_provider = [&](std::string id, std::string_view model, std::optional<std::uint64_t> max_output) {
    const std::string toml = fmt::format(
        "model = \"{}\"\nmodel_provider = \"vantrel\"\n\n[model_providers.vantrel]\nname = \"vantrel\"\n"
        "base_url = \"{}/v1\"\nwire_api = \"responses\"\n",
        model, upstream_.base_url());
    json::object settings{{"auth", json::object{{"OPENAI_API_KEY", "sk-ant-codex"}}}, {"config", toml}};
    Provider p = provider(AppType::Codex, std::move(id), json::serialize(settings));
    p.meta->api_format = "anthropic";
    p.meta->api_key_field = "ANTHROPIC_API_KEY";
    p.meta->max_output_tokens = max_output;
    return p;
  };
  const json::value codex_body = json::parse(read_codex_anthropic_fixture("codex_exec_history.request.json"));
  const json::value client_copy = codex_body;
  const json::value expected = json::parse(read_codex_anthropic_fixture("codex_exec_history.anthropic.json"));

  auto outcome = forward(AppType::Codex, anthropic_provider("opus", "claude-opus-5", std::nullopt), "/v1/responses",
                         codex_body, kCodexClient);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(outcome->codex_route, forwarder::CodexRoute::AnthropicMessages);
  EXPECT_EQ(codex_body, client_copy);
  ASSERT_EQ(sent().size(), 1u);
  const auto request = sent()[0];
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), std::optional<std::string>("sk-ant-codex"));
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  EXPECT_EQ(json::parse(request.body), expected);
  // The thinking block the reasoning item carries, as it was signed (the forwarder sends every
  // object with its keys in order).
  EXPECT_NE(request.body.find(R"({"signature":"EqQBCkYIBxgCKkDs7vWq3e1fake+sig/nature==","thinking":"The user wants )"
                              R"(the image described and the files listed; run ls first.","type":"thinking"})"),
            std::string::npos);

  auto limited = forward(AppType::Codex, anthropic_provider("limited", "claude-opus-5", 4096), "/v1/responses",
                         codex_body, kCodexClient);
  ASSERT_TRUE(limited.has_value()) << limited.error().error.to_string();
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(json::parse(sent()[1].body).at("max_tokens"), json::value(4096));

  struct Refusal {
    std::string name;
    std::string model;
    std::string body;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"no signed thinking to replay", "claude-mythos-5",
       R"({"model":"claude-mythos-5","input":[{"role":"user","content":"hi"},)"
       R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"c1","output":"r"}]})",
       "Anthropic model requires thinking, but the tool history has no signed thinking block to replay"},
      {"a forced tool choice", "claude-mythos-5",
       R"({"model":"claude-mythos-5","input":"hi","tools":[{"type":"function","name":"f","parameters":{}}],)"
       R"("tool_choice":"required"})",
       "Anthropic model requires adaptive thinking and cannot honor a forced tool_choice"},
      {"no message", "claude-opus-5", R"({"model":"claude-opus-5","input":"  "})",
       "cannot convert Codex request: empty messages"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const json::value body = json::parse(r.body);
    const json::value copy = body;
    auto refused = forward(AppType::Codex, anthropic_provider("refused-" + std::to_string(&r - refusals.data()), r.model,
                                                              std::nullopt),
                           "/v1/responses", body, kCodexClient);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error, ProxyError::invalid_request(r.text));
    EXPECT_EQ(refused.error().error.http_status(), 400);
    EXPECT_EQ(body, copy);
  }
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
}  // namespace vevodaz::proxy::providers
