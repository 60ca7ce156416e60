// Claude Code in proxy mode over providers signed in with stored accounts. Over a GitHub Copilot
// provider whose account comes from the older single-token Copilot store: GitHub and the Copilot
// API are https hosts, reached through a recording proxy whose CONNECT map leads to one loopback TLS
// fake. Over an xAI provider signed in with a stored xAI account: the sign-in host and the xAI API
// are reached the same way, and the request carries the refreshed token.
//
// The program runs in a loopback-only network namespace of its own (real_clients_support.cc).
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine/core/config.h"
#include "engine/formats/json/reader.h"
#include "engine/mode/controller/controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/sign_in/managers.h"
#include "testing/recording_app_handle.h"
#include "testing/streaming_upstream.h"
#include "testing/test_pki.h"

#include "testing/clients/real_clients_support.h"

namespace vevodaz::real_clients {
namespace {

// Ends a test's fake-host responder thread: one request to its stop address through the pooled
// client (the way the hosts are reached), then the join; also when the test ends early.
struct StopResponder {
  vevodaz::testing::IoRunner& io;
  std::thread& thread;
  std::string url;
  ~StopResponder() {
    proxy::http_client::Request stop;
    stop.url = url;
    (void)io.run([](proxy::http_client::Request r) -> boost::asio::awaitable<bool> {
      co_return (co_await proxy::http_client::get().send(std::move(r))).has_value();
    }(std::move(stop)));
    thread.join();
  }
};

// ---- GitHub Copilot through a stored GitHub account -----------------------------------------

// A GitHub Copilot provider of Claude Code with no account of its own: the default account comes
// from the older single-token store, which the first request turns into a stored account (one
// "/user", one Copilot token exchange); the proxy then asks the account's API base once, fetches
// its model list, and sends Claude Code's request as Chat Completions with the Copilot token and
// the Copilot id of the model. Claude Code prints the fake Copilot API's answer.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeReachesCopilotThroughALegacyGitHubLogin) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  const fs::path store = home_.path() / ".vantrel" / "vevodaz" / "copilot_auth.json";
  home_.write(fs::relative(store, home_.path()), R"({"github_token":"gho_legacy_7291","authenticated_at":1700000000})");

  const std::vector<std::string> hosts = {"api.github.com", "api.githubcopilot.com"};
  const testing::TestPki pki = testing::TestPki::create();
  const testing::TestLeaf leaf = pki.issue(hosts, {});
  testing::StreamingUpstream tls(testing::StreamingUpstream::Tls{leaf.cert_pem, leaf.key_pem});
  testing::RecordingProxy proxy;
  for (const auto& host : hosts) proxy.map_connect(host + ":443", tls.port());
  pki.write_ca(home_.path() / "ca.pem");
  home_.set_env("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
  home_.set_env("HTTPS_PROXY", proxy.url());
  home_.unset_env("NO_PROXY");
  home_.unset_env("no_proxy");

  std::mutex mutex;
  std::vector<testing::StreamingUpstream::Request> seen;  // guarded by mutex
  const std::string usage =
      R"({"copilot_plan":"individual","quota_reset_date":"2030-01-01","quota_snapshots":{)"
      R"("chat":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":true},)"
      R"("completions":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":true},)"
      R"("premium_interactions":{"entitlement":300,"remaining":300,"percent_remaining":100.0,"unlimited":false}}})";
  const std::string models =
      R"({"data":[{"id":"claude-sonnet-4.5","name":"Claude Sonnet 4.5","vendor":"Anthropic",)"
      R"("model_picker_enabled":true,"supported_endpoints":["/chat/completions"]},)"
      R"({"id":"claude-haiku-4.5","name":"Claude Haiku 4.5","vendor":"Anthropic",)"
      R"("model_picker_enabled":true,"supported_endpoints":["/chat/completions"]}]})";
  std::thread responder([&] {
    for (;;) {
      auto exchange = tls.next_exchange();
      const auto& req = exchange->request;
      if (req.target == "/stop") {
        exchange->write_head(200, {{"Content-Length", "0"}});
        exchange->finish();
        return;
      }
      {
        std::lock_guard lock(mutex);
        seen.push_back(req);
      }
      FakeHttpServer::Response answer{404, {{"Content-Type", "application/json"}}, "{}"};
      const std::string host = req.header("host").value_or("");
      if (host == "api.github.com" && req.target == "/user") {
        answer.status = 200;
        answer.body = R"({"login":"octo","id":4242,"avatar_url":null})";
      } else if (host == "api.github.com" && req.target == "/copilot_internal/v2/token") {
        answer.status = 200;
        answer.body = R"({"token":"tid=copilot-7291;exp=4102444800","expires_at":4102444800})";
      } else if (host == "api.github.com" && req.target == "/copilot_internal/user") {
        answer.status = 200;
        answer.body = usage;
      } else if (host == "api.githubcopilot.com" && req.target == "/models") {
        answer.status = 200;
        answer.body = models;
      } else if (host == "api.githubcopilot.com") {
        answer = chat_completions(FakeHttpServer::Request{req.method, req.target, req.headers, req.body});
      }
      answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
      exchange->write_head(answer.status, answer.headers);
      exchange->write(answer.body);
      exchange->finish();
    }
  });
  vevodaz::testing::IoRunner io(3);
  const StopResponder stop_responder{io, responder, "https://api.github.com/stop"};

  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider("https://api.githubcopilot.com", "unused-key", "claude-sonnet-4-5-20250929", "anthropic", setup));
  auto current = services::provider::ProviderService::current(*setup.state, AppType::Claude);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Claude);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  provider.meta->provider_type = "github_copilot";
  provider.meta->api_format.reset();
  auto updated = services::provider::ProviderService::update(*setup.state, AppType::Claude, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  // What desktop start-up does beside the tool access: the sign-in managers over the engine
  // directory (the legacy store is read here), and the application handle they are reached through.
  (void)proxy::providers::install_sign_in_managers(config::get_app_config_dir());
  setup.service->set_app_handle(std::make_shared<testing::RecordingAppHandle>());

  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();

  const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::map<std::string, int> counts;
  std::vector<testing::StreamingUpstream::Request> chats;
  {
    std::lock_guard lock(mutex);
    for (const auto& req : seen) {
      ++counts[req.header("host").value_or("?") + " " + req.target];
      if (req.target == "/chat/completions") chats.push_back(req);
    }
  }
  EXPECT_EQ(counts["api.github.com /user"], 1);
  EXPECT_EQ(counts["api.github.com /copilot_internal/v2/token"], 1);
  EXPECT_EQ(counts["api.github.com /copilot_internal/user"], 1);
  EXPECT_EQ(counts["api.githubcopilot.com /models"], 1);
  ASSERT_FALSE(chats.empty()) << "the fakes saw " << counts.size() << " kinds of request";
  bool prompt_seen = false;
  for (const auto& chat : chats) {
    EXPECT_EQ(chat.header("authorization"), std::optional<std::string>("Bearer tid=copilot-7291;exp=4102444800"));
    EXPECT_EQ(chat.header("copilot-integration-id"), std::optional<std::string>("vscode-chat"));
    if (chat.body.find("Say hello.") == std::string::npos) continue;
    prompt_seen = true;
    auto sent = formats::json::parse(chat.body);
    ASSERT_TRUE(sent.has_value() && sent->is_object()) << chat.body;
    EXPECT_EQ(sent->at("model"), boost::json::value("claude-sonnet-4.5")) << chat.body;
    EXPECT_TRUE(sent->as_object().contains("messages")) << chat.body;
  }
  EXPECT_TRUE(prompt_seen);

  // The legacy store is now a version 3 store with that account as default, owner-only.
  auto stored = formats::json::parse(testing::read_file(store).value_or(""));
  ASSERT_TRUE(stored.has_value() && stored->is_object());
  EXPECT_EQ(stored->at("version"), boost::json::value(3));
  EXPECT_EQ(stored->at("default_account_id"), boost::json::value("4242"));
  EXPECT_EQ(stored->at("accounts").at("4242").at("github_token"), boost::json::value("gho_legacy_7291"));
  EXPECT_FALSE(stored->as_object().contains("github_token"));
  EXPECT_EQ(testing::file_mode(store), 0600u);

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

// ---- xAI through a stored xAI account -------------------------------------------------------

// A Claude Code provider signed in with a stored xAI account (bound by id), which holds only its
// refresh token: the first request discovers the sign-in host's token endpoint, refreshes once and
// sends Claude Code's request, translated to OpenAI Responses, to the xAI API with the new token.
// The sign-in host and the API are https hosts, reached through a recording proxy whose CONNECT
// map leads to one loopback TLS fake; Claude Code prints the fake API's streamed answer.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeReachesXaiThroughAStoredXaiAccount) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  const fs::path store = home_.path() / ".vantrel" / "vevodaz" / "xai_oauth_auth.json";
  home_.write(fs::relative(store, home_.path()),
              R"({"version":1,"accounts":{"acct-x":{"account_id":"acct-x","login":"grok-user",)"
              R"("refresh_token":"rt-xai-7291","authenticated_at":1700000000,"requires_reauth":false}},)"
              R"("default_account_id":"acct-x"})");

  const std::vector<std::string> hosts = {"auth.x.ai", "api.x.ai"};
  const testing::TestPki pki = testing::TestPki::create();
  const testing::TestLeaf leaf = pki.issue(hosts, {});
  testing::StreamingUpstream tls(testing::StreamingUpstream::Tls{leaf.cert_pem, leaf.key_pem});
  testing::RecordingProxy proxy;
  for (const auto& host : hosts) proxy.map_connect(host + ":443", tls.port());
  pki.write_ca(home_.path() / "ca.pem");
  home_.set_env("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
  home_.set_env("HTTPS_PROXY", proxy.url());
  home_.unset_env("NO_PROXY");
  home_.unset_env("no_proxy");

  constexpr std::string_view kPrompt = "Say hello through the xAI account.";
  std::mutex mutex;
  std::vector<testing::StreamingUpstream::Request> seen;  // guarded by mutex
  std::thread responder([&] {
    for (;;) {
      auto exchange = tls.next_exchange();
      const auto& req = exchange->request;
      if (req.target == "/stop") {
        exchange->write_head(200, {{"Content-Length", "0"}});
        exchange->finish();
        return;
      }
      {
        std::lock_guard lock(mutex);
        seen.push_back(req);
      }
      const std::string host = req.header("host").value_or("");
      if (host == "api.x.ai" && req.method == "POST" && req.target == "/v1/responses") {
        exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
        for (const std::string& event : responses_answer_events(kAnswer)) exchange->write_chunk(event);
        exchange->end_chunks();
        continue;
      }
      FakeHttpServer::Response answer{404, {{"Content-Type", "application/json"}}, "{}"};
      if (host == "auth.x.ai" && req.method == "GET" && req.target == "/.well-known/openid-configuration") {
        answer.status = 200;
        answer.body = R"({"issuer":"https://auth.x.ai","token_endpoint":"https://auth.x.ai/oauth2/token",)"
                      R"("device_authorization_endpoint":"https://auth.x.ai/oauth2/device"})";
      } else if (host == "auth.x.ai" && req.method == "POST" && req.target == "/oauth2/token") {
        answer.status = 200;
        answer.body = R"({"access_token":"at-xai-refreshed-7291","token_type":"Bearer","expires_in":3600})";
      }
      answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
      exchange->write_head(answer.status, answer.headers);
      exchange->write(answer.body);
      exchange->finish();
    }
  });
  vevodaz::testing::IoRunner io(3);
  const StopResponder stop_responder{io, responder, "https://api.x.ai/stop"};

  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_claude_provider("https://api.x.ai/v1", "unused-key", "grok-fake", "anthropic", setup));
  auto current = services::provider::ProviderService::current(*setup.state, AppType::Claude);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Claude);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  provider.meta->provider_type = "xai_oauth";
  provider.meta->auth_binding = AuthBinding{AuthBindingSource::ManagedAccount, "xai_oauth", "acct-x"};
  provider.meta->api_format.reset();
  auto updated = services::provider::ProviderService::update(*setup.state, AppType::Claude, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  // What desktop start-up does beside the tool access: the sign-in managers over the engine
  // directory (the xAI store is read here), and the application handle they are reached through.
  (void)proxy::providers::install_sign_in_managers(config::get_app_config_dir());
  setup.service->set_app_handle(std::make_shared<testing::RecordingAppHandle>());

  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();

  const ToolRun run = run_tool(claude, {"-p", std::string(kPrompt)}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::map<std::string, int> counts;
  std::vector<testing::StreamingUpstream::Request> refreshes;
  std::vector<testing::StreamingUpstream::Request> turns;
  {
    std::lock_guard lock(mutex);
    for (const auto& req : seen) {
      ++counts[req.method + " " + req.header("host").value_or("?") + req.target];
      if (req.target == "/oauth2/token") refreshes.push_back(req);
      if (req.target == "/v1/responses") turns.push_back(req);
    }
  }
  EXPECT_EQ(counts["GET auth.x.ai/.well-known/openid-configuration"], 1);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].header("host"), std::optional<std::string>("auth.x.ai"));
  EXPECT_NE(refreshes[0].body.find("grant_type=refresh_token"), std::string::npos) << refreshes[0].body;
  EXPECT_NE(refreshes[0].body.find("refresh_token=rt-xai-7291"), std::string::npos) << refreshes[0].body;
  EXPECT_EQ(counts.size(), 3u) << "the fakes saw only the discovery, the refresh and the API";
  ASSERT_FALSE(turns.empty());
  bool prompt_seen = false;
  for (const auto& turn : turns) {
    EXPECT_EQ(turn.header("host"), std::optional<std::string>("api.x.ai"));
    EXPECT_EQ(turn.method, "POST");
    EXPECT_EQ(turn.header("authorization"), std::optional<std::string>("Bearer at-xai-refreshed-7291"));
    if (turn.body.find(kPrompt) == std::string::npos) continue;
    prompt_seen = true;
    auto parsed = formats::json::parse(turn.body);
    ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << turn.body;
    const boost::json::object& sent = parsed->as_object();
    EXPECT_EQ(sent.at("model"), boost::json::value("grok-fake")) << turn.body;
    EXPECT_EQ(sent.at("stream"), boost::json::value(true)) << turn.body;
    EXPECT_TRUE(sent.contains("input")) << turn.body;
    EXPECT_FALSE(sent.contains("messages")) << turn.body;
  }
  EXPECT_TRUE(prompt_seen);
  // Only the two pinned hosts were asked for, through the CONNECT map.
  for (const auto& line : proxy.request_lines()) {
    EXPECT_TRUE(line == "CONNECT auth.x.ai:443 HTTP/1.1" || line == "CONNECT api.x.ai:443 HTTP/1.1") << line;
  }
  // The refreshed token lives in memory only: the store is as the user's sign-in left it.
  EXPECT_EQ(testing::read_file(store).value_or("").find("at-xai-refreshed-7291"), std::string::npos);

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

}  // namespace
}  // namespace vevodaz::real_clients
