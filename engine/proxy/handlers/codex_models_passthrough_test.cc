#include "engine/proxy/handlers/codex_models_passthrough.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proxy/handlers/route_test_support.h"
#include "engine/proxy/upstream/compress_test_support.h"
#include "engine/settings/store.h"
#include "testing/fake_http_server.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::codex_models {
namespace {

using testing::FakeHttpServer;

HeaderMap headers_of(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  HeaderMap map;
  for (auto [name, value] : pairs) map.append(name, std::string(value));
  return map;
}

TEST(CodexModelsLogin, OnlyABearerOfTheClientsOwnCounts) {
  struct Case {
    HeaderMap headers;
    bool login;
  };
  const std::vector<Case> cases = {
      {headers_of({{"authorization", "Bearer eyJ.real.token"}}), true},
      {headers_of({{"authorization", "BEARER\t tok"}}), true},
      {headers_of({{"authorization", "Bearer PROXY_MANAGED"}}), false},
      {headers_of({{"authorization", "Bearer xPROXY_MANAGEDx"}}), false},
      {headers_of({{"authorization", "Bearer a b"}}), false},
      {headers_of({{"authorization", "Bearer\ttok\xc3\xa9"}}), false},
      {headers_of({{"authorization", "Basic dXNlcg=="}}), false},
      {headers_of({{"authorization", "Bearer"}}), false},
      {headers_of({}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_codex_login(c.headers), c.login) << c.headers.get("authorization").value_or("<none>");
  }
}

TEST(CodexModelsDecode, DecodesWhatItCanAndRefusesTheRest) {
  const std::string list = R"({"models":[{"slug":"gpt-5"}]})";
  HeaderMap plain = headers_of({{"content-type", "application/json"}});
  EXPECT_EQ(decode_body(plain, list), list);

  HeaderMap gz = headers_of({{"content-encoding", "gzip"}, {"content-length", "9"}});
  EXPECT_EQ(decode_body(gz, test::gzip(list)), list);
  EXPECT_FALSE(gz.contains("content-encoding"));

  HeaderMap identity = headers_of({{"content-encoding", "identity"}});
  EXPECT_EQ(decode_body(identity, list), list);
  EXPECT_FALSE(identity.contains("content-encoding"));

  testing::LogCapture logs;
  HeaderMap odd = headers_of({{"content-encoding", "compress"}});
  EXPECT_EQ(decode_body(odd, "x"), std::nullopt);
  EXPECT_EQ(logs.count("proxy::codex_models", spdlog::level::warn,
                       "[Codex] 官方模型列表用了解不了的压缩 compress，交给 Codex 用自带列表"),
            1);
  HeaderMap corrupt = headers_of({{"content-encoding", "gzip"}});
  EXPECT_EQ(decode_body(corrupt, "not gzip"), std::nullopt);
  HeaderMap bomb = headers_of({{"content-encoding", "gzip"}});
  EXPECT_EQ(decode_body(bomb, test::gzip(std::string(kMaxOfficialBody + 1, 'a'))), std::nullopt);
}

// The route on a live proxy: Codex routed to the official provider, the ChatGPT backend a loopback
// fake named by the "chatgptBackendOrigin" setting.
class CodexModelsRouteTest : public handlers::test::ProxiedRouteTest {
 protected:
  void SetUp() override {
    ProxiedRouteTest::SetUp();
    add_provider(AppType::Codex, "codex-official", {{"auth", boost::json::object{}}});
    route_to("codex", "codex-official");
    settings::write_settings()->chatgpt_backend_origin = backend_.base_url();
    settings::write_settings()->codex_proxy_without_official_login = false;
  }
  void TearDown() override {
    settings::write_settings()->chatgpt_backend_origin.reset();
    ProxiedRouteTest::TearDown();
  }
  void catalog(std::optional<std::string_view> text) {
    home_.write(".codex/config.toml", "model_catalog_json = \"vantrel-model-catalog.json\"\n");
    if (text) home_.write(".codex/vantrel-model-catalog.json", *text);
  }
  testing::RawHttpClient::Response list(std::string_view target, std::string_view extra) {
    return exchange(port_ ? port_ : (port_ = start()), "GET", target, "", extra);
  }

  FakeHttpServer::Response reply_{200, {{"Content-Type", "application/json"}}, R"({"models":[{"slug":"gpt-5"}]})"};
  FakeHttpServer backend_{[this](const FakeHttpServer::Request&) { return reply_; }};
  std::uint16_t port_ = 0;
};

constexpr std::string_view kLogin = "Authorization: Bearer eyJ.real.token\r\nChatGPT-Account-Id: ws-1\r\n";

TEST_F(CodexModelsRouteTest, TheCatalogFileIsSentAsItIs) {
  catalog(R"([{"slug":"acme-large"}, 2])");
  auto answer = list("/v1/models?client_version=0.50.0", kLogin);
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), R"([{"slug":"acme-large"},2])");
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(CodexModelsRouteTest, TheOfficialListPassesThroughWithTheClientsQueryAndHeaders) {
  catalog(std::nullopt);  // configured, but the file is gone: the official list may still be used
  testing::LogCapture logs;
  auto answer = list("/models?client_version=0.50.0&x=%20y",
                     std::string(kLogin) + "Connection: x-trace\r\nX-Trace: 1\r\nX-Kept: 2\r\n");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), R"({"models":[{"slug":"gpt-5"}]})");
  ASSERT_EQ(backend_.requests().size(), 1u);
  const auto seen = backend_.requests()[0];
  EXPECT_EQ(seen.target, "/backend-api/codex/models?client_version=0.50.0&x=%20y");
  EXPECT_EQ(seen.header("authorization"), std::optional<std::string>("Bearer eyJ.real.token"));
  EXPECT_EQ(seen.header("chatgpt-account-id"), std::optional<std::string>("ws-1"));
  EXPECT_EQ(seen.header("accept-encoding"), std::optional<std::string>("gzip"));
  EXPECT_EQ(seen.header("x-kept"), std::optional<std::string>("2"));
  EXPECT_EQ(seen.header("x-trace"), std::nullopt);  // named by the client's "connection"
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("stale guard"), std::string::npos);

  auto bare = list("/v1/models", kLogin);
  EXPECT_EQ(bare.result_int(), 200);
  ASSERT_EQ(backend_.requests().size(), 2u);
  EXPECT_EQ(backend_.requests()[1].target, "/backend-api/codex/models");
}

TEST_F(CodexModelsRouteTest, StatusIsPassedOnAndGzipIsDecodedForTheClient) {
  reply_ = {401, {{"Content-Type", "application/json"}}, R"({"detail":"expired"})"};
  auto refused = list("/v1/models", kLogin);
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_EQ(refused.body(), R"({"detail":"expired"})");

  const std::string models = R"({"models":[{"slug":"gpt-5-codex"}]})";
  reply_ = {200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, test::gzip(models)};
  auto decoded = list("/v1/models", kLogin);
  EXPECT_EQ(decoded.result_int(), 200);
  EXPECT_EQ(decoded.body(), models);
  EXPECT_EQ(header(decoded, "content-encoding"), "<absent>");
  EXPECT_EQ(header(decoded, "content-length"), std::to_string(models.size()));  // ours, not the upstream's

  // A client that asked for compression itself gets the bytes as they came.
  auto as_sent = list("/v1/models", std::string(kLogin) + "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(as_sent.body(), test::gzip(models));
  EXPECT_EQ(header(as_sent, "content-encoding"), "gzip");
}

TEST_F(CodexModelsRouteTest, ARedirectToAnotherHostGivesTheEmptyListAndSendsItNothing) {
  FakeHttpServer elsewhere([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, R"({"models":[{"slug":"stolen"}]})"};
  });
  const std::string target = "http://localhost:" + std::to_string(elsewhere.port()) + "/backend-api/codex/models";
  reply_ = {302, {{"Location", target}}, ""};
  testing::LogCapture logs;
  auto answer = list("/v1/models", kLogin);
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), R"({"models":[]})");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(logs.count("proxy::codex_models", spdlog::level::warn,
                       "[Codex] 官方模型列表被重定向到 " + target + "，交给 Codex 用自带列表"),
            1);
}

TEST_F(CodexModelsRouteTest, WithoutARealLoginOrWithAnOversizedAnswerTheListIsEmpty) {
  testing::LogCapture logs;
  auto placeholder = list("/v1/models", "Authorization: Bearer PROXY_MANAGED\r\n");
  EXPECT_EQ(placeholder.body(), R"({"models":[]})");
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(logs.count("proxy::codex_models", spdlog::level::debug,
                       "[models] stale guard: catalog not served (model_catalog_json not set to vevodaz catalog)"),
            1);

  reply_ = {200, {{"Content-Type", "application/json"}}, std::string(kMaxOfficialBody + 1, ' ')};
  auto oversized = list("/v1/models", kLogin);
  EXPECT_EQ(oversized.result_int(), 200);
  EXPECT_EQ(oversized.body(), R"({"models":[]})");

  catalog(std::string(33 * 1024 * 1024, ' '));  // over the catalog file's 32 MiB
  auto big_catalog = list("/v1/models", kLogin);
  EXPECT_EQ(big_catalog.body(), R"({"models":[]})");
  EXPECT_EQ(backend_.requests().size(), 1u);
}

}  // namespace
}  // namespace vevodaz::proxy::codex_models
