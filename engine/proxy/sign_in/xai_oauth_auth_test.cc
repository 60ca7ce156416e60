#include "engine/proxy/sign_in/xai_oauth_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/url/form_urlencoded.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/upstream/hyper_client.h"
#include "testing/io_runner.h"
#include "testing/manual_clock.h"
#include "testing/streaming_upstream.h"
#include "testing/temp_home.h"
#include "testing/test_pki.h"

namespace vevodaz::proxy::providers::xai_oauth_auth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using vevodaz::testing::StreamingUpstream;

constexpr std::string_view kHost = "auth.x.ai";
constexpr std::int64_t kNow = 1704067200000;

const std::string kDiscovery = R"({"issuer":"https://auth.x.ai/","token_endpoint":"https://auth.x.ai/oauth2/token",)"
                               R"("device_authorization_endpoint":"https://auth.x.ai/oauth2/device/code"})";

std::string account(std::string_view id, std::string_view refresh, std::int64_t authenticated, bool reauth = false) {
  return fmt::format(R"("{}":{{"account_id":"{}","refresh_token":"{}","authenticated_at":{},"requires_reauth":{}}})", id,
                     id, refresh, authenticated, reauth ? "true" : "false");
}

// The xAI sign-in host as the production client reaches it: https://auth.x.ai:443 through a proxy
// whose CONNECT map leads to a loopback TLS fake with a certificate for that name.
class XaiOAuthTest : public vevodaz::testing::TempHomeTest {
 protected:
  XaiOAuthTest() {
    pki_.write_ca(home_.path() / "ca.pem");
    home_.set_env("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
    home_.set_env("HTTPS_PROXY", proxy_.url());
    home_.unset_env("NO_PROXY");
    home_.unset_env("no_proxy");
    proxy_.map_connect("auth.x.ai:443", host_.port());
  }
  fs::path store() const { return home_.path() / "engine" / "xai_oauth_auth.json"; }
  void write_store(std::string_view text) { home_.write("engine/xai_oauth_auth.json", text); }
  void write_accounts(const std::vector<std::string>& accounts, std::optional<std::string> default_id = {}) {
    std::string body;
    for (const auto& a : accounts) body += (body.empty() ? "" : ",") + a;
    write_store(fmt::format(R"({{"version":1,"accounts":{{{}}}{}}})", body,
                            default_id ? fmt::format(R"(,"default_account_id":"{}")", *default_id) : ""));
  }
  std::shared_ptr<XaiOAuthManager> manager() {
    return XaiOAuthManager::create(store(), {std::string(kHost), "client-x", "openid api:access", &clock_});
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_.context(), std::move(task), boost::asio::use_future);
  }
  // Answers the next request the sign-in host receives and returns it.
  StreamingUpstream::Request answer(unsigned status, const std::string& body) {
    auto exchange = host_.next_exchange();
    exchange->write_head(status, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}});
    exchange->write(body);
    exchange->finish();
    return exchange->request;
  }

  vevodaz::testing::TestPki pki_ = vevodaz::testing::TestPki::create();
  vevodaz::testing::TestLeaf leaf_ = pki_.issue({"auth.x.ai"}, {});
  StreamingUpstream host_{StreamingUpstream::Tls{leaf_.cert_pem, leaf_.key_pem}};
  vevodaz::testing::RecordingProxy proxy_;
  vevodaz::testing::ManualClock clock_;
  vevodaz::testing::IoRunner io_{2};
};

TEST(XaiAccountsTest, UsableAccountsAndFallbackDefault) {
  AccountMap accounts{{"b", {"b", {}, "r", 10, false}}, {"a", {"a", {}, "r", 10, false}}, {"z", {"z", {}, "r", 99, true}}};
  EXPECT_EQ(fallback_default_account_id(accounts), "a");
  EXPECT_TRUE(is_usable_account(accounts, "b"));
  EXPECT_FALSE(is_usable_account(accounts, "z"));
  EXPECT_FALSE(is_usable_account(accounts, "nobody"));
  accounts.at("a").requires_reauth = accounts.at("b").requires_reauth = true;
  EXPECT_EQ(fallback_default_account_id(accounts), std::nullopt);
}

TEST(XaiEndpointTest, OnlyTheSignInHostOverHttpsOn443) {
  const std::string trusted = "解析错误: xAI discovery 返回了不受信任的认证端点";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://auth.x.ai:443/oauth2/token?x=1#f", ""},
      {"https://AUTH.X.AI/oauth2/token", ""},
      {"http://auth.x.ai/oauth2/token", trusted},
      {"https://auth.x.ai:8443/oauth2/token", trusted},
      {"https://evil.example/oauth2/token", trusted},
      {"https://sub.auth.x.ai/oauth2/token", trusted},
      {"https://user@auth.x.ai/oauth2/token", trusted},
      {"https://:secret@auth.x.ai/oauth2/token", trusted},
      {"not a url", "解析错误: xAI 认证端点 URL 无效"},
  };
  for (const auto& [url, error] : cases) {
    auto got = validate_xai_endpoint(url, kHost);
    EXPECT_EQ(got ? std::string() : got.error().to_string(), error) << url;
  }
}

TEST(XaiAnswerTest, ErrorCodesAndTokenAnswers) {
  auto body = [](std::string_view text) { return formats::json::parse(text).value(); };
  EXPECT_EQ(format_oauth_error(400, body(R"({"error":"invalid_scope"})")), "HTTP 400 Bad Request (invalid_scope)");
  EXPECT_EQ(format_oauth_error(555, body("{}")), "HTTP 555 <unknown status code>");
  EXPECT_EQ(oauth_error_code(body(R"({"error":"invalid grant é!"})")), "invalidgrant");
  EXPECT_EQ(oauth_error_code(body(fmt::format(R"({{"error":"{}"}})", std::string(70, 'x')))), std::string(64, 'x'));
  EXPECT_EQ(oauth_error_code(body(R"({"error":"!!"})")), std::nullopt);
  EXPECT_EQ(parse_token_response(body(R"({"access_token":"a","expires_in":"1"})")).error().to_string(),
            "解析错误: OAuth Token 响应字段无效");
  EXPECT_TRUE(parse_token_response(body(R"({"access_token":"a","refresh_token":null,"expires_in":null})")));
  EXPECT_EQ(validate_access_token(" \t").error().to_string(), "OAuth Token 获取失败: 成功响应缺少 access_token");
  EXPECT_EQ(compute_expires_at_ms(0, kNow), kNow + 1000);
  EXPECT_EQ(compute_expires_at_ms(-5, kNow), kNow + 1000);
  EXPECT_EQ(compute_expires_at_ms(std::nullopt, kNow), kNow + 3'600'000);
  EXPECT_EQ(compute_expires_at_ms(std::numeric_limits<std::int64_t>::max() / 10, kNow),
            std::numeric_limits<std::int64_t>::max());
}

TEST(XaiAnswerTest, JsonAnswersAreCappedAt64KiB) {
  vevodaz::testing::IoRunner io(1);
  auto read = [&](std::string body, std::optional<std::string> declared) {
    HeaderMap headers;
    if (declared) headers.append("content-length", *declared);
    return io.run(read_json_response(ProxyResponse::streamed(200, std::move(headers), {std::move(body)})));
  };
  const std::string exact = "\"" + std::string(65'534, 'a') + "\"";
  ASSERT_EQ(exact.size(), 65'536u);
  EXPECT_TRUE(read(exact, std::nullopt).has_value());
  EXPECT_EQ(read(exact + " ", std::nullopt).error().to_string(), "解析错误: OAuth 响应超过大小限制");
  EXPECT_EQ(read("{}", "65537").error().to_string(), "解析错误: OAuth 响应超过大小限制");
  EXPECT_EQ(read("<html>", std::nullopt).error().to_string(), "解析错误: OAuth 响应不是有效 JSON");
}

TEST_F(XaiOAuthTest, StoreReadTolerantlyAndWrittenWhole) {
  write_store(R"({"version":1,"accounts":{"a":{"account_id":"a","refresh_token":"r","authenticated_at":1},}})");
  auto damaged = manager();
  EXPECT_TRUE(damaged->accounts().empty());
  EXPECT_TRUE(damaged->load_error().has_value());

  write_accounts({account("a", "r1", 5), R"("b":{"account_id":"b","login":"bee","refresh_token":"r2","authenticated_at":9})"});
  auto m = manager();
  EXPECT_EQ(io_.run(m->resolve_default_account_id()), "b");
  auto result = start(m->get_valid_token_for_account("a"));
  answer(200, kDiscovery);
  auto sent = answer(200, R"({"access_token":"at-a","refresh_token":"r1-new","expires_in":600})");
  EXPECT_EQ(result.get(), "at-a");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/oauth2/token");
  EXPECT_EQ(sent.header("User-Agent"), "vevodaz-xai-oauth");
  EXPECT_EQ(sent.body, "grant_type=refresh_token&client_id=client-x&refresh_token=r1&scope=openid+api%3Aaccess");
  EXPECT_EQ(vevodaz::testing::read_file(store()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"accounts\": {\n"
            "    \"a\": {\n"
            "      \"account_id\": \"a\",\n"
            "      \"refresh_token\": \"r1-new\",\n"
            "      \"authenticated_at\": 5,\n"
            "      \"requires_reauth\": false\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"account_id\": \"b\",\n"
            "      \"login\": \"bee\",\n"
            "      \"refresh_token\": \"r2\",\n"
            "      \"authenticated_at\": 9,\n"
            "      \"requires_reauth\": false\n"
            "    }\n"
            "  },\n"
            "  \"default_account_id\": \"b\"\n"
            "}");
  EXPECT_EQ(vevodaz::testing::file_mode(store()), 0600u);
  EXPECT_EQ(proxy_.request_lines(), (std::vector<std::string>{"CONNECT auth.x.ai:443 HTTP/1.1"}));
  // Discovery is not asked again, and a token with at least 60 s left costs nothing.
  clock_.advance(std::chrono::seconds(540));
  EXPECT_EQ(io_.run(m->get_valid_token_for_account("a")), "at-a");
  clock_.advance(std::chrono::milliseconds(1));
  auto again = start(m->get_valid_token_for_account("a"));
  EXPECT_EQ(answer(200, R"({"access_token":"at-a2"})").target, "/oauth2/token");
  EXPECT_EQ(again.get(), "at-a2");
}

TEST_F(XaiOAuthTest, DiscoveryChecks) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"500 with JSON", 500, "{}", "网络错误: xAI discovery 请求失败: HTTP 500 Internal Server Error"},
      {"500 with HTML", 500, "<html>", "解析错误: OAuth 响应不是有效 JSON"},
      {"missing device endpoint", 200, R"({"issuer":"https://auth.x.ai","token_endpoint":"https://auth.x.ai/t"})",
       "解析错误: xAI discovery 响应字段无效"},
      {"null issuer", 200,
       R"({"issuer":null,"token_endpoint":"https://auth.x.ai/t","device_authorization_endpoint":"https://auth.x.ai/d"})",
       "解析错误: xAI discovery 响应字段无效"},
      {"issuer with a path", 200,
       R"({"issuer":"https://auth.x.ai/x","token_endpoint":"https://auth.x.ai/t","device_authorization_endpoint":"https://auth.x.ai/d"})",
       "解析错误: xAI discovery issuer 不匹配"},
      {"issuer in capitals", 200,
       R"({"issuer":"https://AUTH.x.ai","token_endpoint":"https://auth.x.ai/t","device_authorization_endpoint":"https://auth.x.ai/d"})",
       "解析错误: xAI discovery issuer 不匹配"},
      {"foreign token endpoint", 200,
       R"({"issuer":"https://auth.x.ai//","token_endpoint":"https://collector.example/t","device_authorization_endpoint":"https://auth.x.ai/d"})",
       "解析错误: xAI discovery 返回了不受信任的认证端点"},
  };
  write_accounts({account("a", "r1", 5)});
  for (const auto& c : cases) {
    auto m = manager();
    auto result = start(m->get_valid_token_for_account("a"));
    auto asked = answer(c.status, c.body);
    EXPECT_EQ(asked.target, "/.well-known/openid-configuration");
    EXPECT_EQ(result.get().error().to_string(), c.error) << c.name;
  }
  // Nothing was sent anywhere but discovery: no token request, no tunnel to another host.
  for (const auto& line : proxy_.request_lines()) EXPECT_EQ(line, "CONNECT auth.x.ai:443 HTTP/1.1");
  EXPECT_EQ(vevodaz::testing::read_file(store()).value().find("requires_reauth\":true"), std::string::npos);
}

TEST_F(XaiOAuthTest, TokenAnswers) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string error;  // empty: success
    bool marked;
  };
  const std::string reauth = "账号需要重新登录: a";
  const std::vector<Case> cases = {
      {"401, any body", 401, R"({"access_token":"x"})", reauth, true},
      {"403", 403, "{}", reauth, true},
      {"400 with HTML", 400, "<html>", reauth, true},
      {"invalid_grant", 400, R"({"error":"invalid_grant"})", reauth, true},
      {"invalid_token on 200", 200, R"({"error":"invalid_token"})", reauth, true},
      {"400 invalid_request", 400, R"({"error":"invalid_request"})",
       "OAuth Token 获取失败: HTTP 400 Bad Request (invalid_request)", false},
      {"200 carrying an error", 200, R"({"error":"slow_down","access_token":"x"})",
       "OAuth Token 获取失败: HTTP 200 OK (slow_down)", false},
      {"capitals not recognised", 400, R"({"error":"Invalid_Grant"})",
       "OAuth Token 获取失败: HTTP 400 Bad Request (Invalid_Grant)", false},
      {"500 without a code", 500, "{}", "OAuth Token 获取失败: HTTP 500 Internal Server Error", false},
      {"500 with HTML", 500, "<html>", "解析错误: OAuth 响应不是有效 JSON", false},
      {"blank access token", 200, R"({"access_token":"  "})", "OAuth Token 获取失败: 成功响应缺少 access_token",
       false},
      {"string expires_in", 200, R"({"access_token":"a","expires_in":"60"})", "解析错误: OAuth Token 响应字段无效",
       false},
      {"same refresh token", 200, R"({"access_token":"at","refresh_token":"r1"})", "", false},
  };
  for (const auto& c : cases) {
    write_accounts({account("a", "r1", 9), account("b", "r2", 5)}, "a");
    const auto before = vevodaz::testing::read_file(store());
    auto m = manager();
    auto result = start(m->get_valid_token_for_account("a"));
    answer(200, kDiscovery);
    answer(c.status, c.body);
    auto got = result.get();
    EXPECT_EQ(got ? std::string() : got.error().to_string(), c.error) << c.name;
    if (c.marked) {
      EXPECT_TRUE(m->accounts().at("a").requires_reauth) << c.name;
      EXPECT_EQ(m->stored_default(), "b") << c.name;
      auto reloaded = manager();
      EXPECT_TRUE(reloaded->accounts().at("a").requires_reauth) << c.name;
      EXPECT_EQ(reloaded->stored_default(), "b") << c.name;
      // Never used again, not even while a token would still be cached.
      EXPECT_EQ(io_.run(m->get_valid_token_for_account("a")).error().to_string(), reauth) << c.name;
    } else {
      EXPECT_EQ(vevodaz::testing::read_file(store()), before) << c.name;
    }
  }
}

TEST_F(XaiOAuthTest, TenWaitersOneRefreshAndExpiryBoundary) {
  write_accounts({account("a", "r1", 9)});
  auto m = manager();
  // Every request is answered (a second refresh would not hang the test, it would be counted).
  std::atomic<int> token_requests{0};
  std::thread responder([&] {
    for (;;) {
      auto exchange = host_.next_exchange();
      std::string body;
      if (exchange->request.target == "/.well-known/openid-configuration") {
        body = kDiscovery;
      } else if (exchange->request.target == "/oauth2/token") {
        body = fmt::format(R"({{"access_token":"at-{}","expires_in":120}})", ++token_requests);
      }
      exchange->write_head(200, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}});
      exchange->write(body);
      exchange->finish();
      if (exchange->request.target == "/stop") return;
    }
  });
  std::vector<std::future<Outcome<std::string>>> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(start(m->get_valid_token()));
  for (auto& w : waiting) EXPECT_EQ(w.get(), "at-1");
  EXPECT_EQ(token_requests.load(), 1);
  clock_.advance(std::chrono::seconds(60));  // exactly 60,000 ms left
  EXPECT_EQ(io_.run(m->get_valid_token()), "at-1");
  EXPECT_EQ(token_requests.load(), 1);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(io_.run(m->get_valid_token()), "at-2");
  EXPECT_EQ(token_requests.load(), 2);

  http_client::Request stop;
  stop.url = "https://auth.x.ai/stop";
  auto stopped = io_.run([](http_client::Request r) -> boost::asio::awaitable<bool> {
    auto answer = co_await http_client::get().send(std::move(r));
    co_return answer.has_value();
  }(std::move(stop)));
  EXPECT_TRUE(stopped);
  responder.join();
  for (const auto& line : proxy_.request_lines()) EXPECT_EQ(line, "CONNECT auth.x.ai:443 HTTP/1.1");
}

TEST_F(XaiOAuthTest, NoUsableAccount) {
  write_accounts({account("a", "r1", 9, true)}, "a");
  auto m = manager();
  EXPECT_EQ(io_.run(m->get_valid_token()).error().to_string(), "账号不存在: 无可用的 xAI 账号，请登录或重新登录");
  EXPECT_EQ(io_.run(m->get_valid_token_for_account("a")).error().to_string(), "账号需要重新登录: a");
  EXPECT_EQ(io_.run(m->get_valid_token_for_account("x")).error().to_string(), "账号不存在: x");
  EXPECT_TRUE(proxy_.request_lines().empty());
}

}  // namespace
}  // namespace vevodaz::proxy::providers::xai_oauth_auth
