#include "desktop/http_plugin.h"

#include <future>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "testing/fake_http_server.h"

namespace vevodaz::desktop {
namespace {

namespace json = boost::json;
using vevodaz::testing::FakeHttpServer;

struct Sent {
  HttpPlugin::Answer answer;
  std::string body;
};

// Fetch, send, and read the whole body as the page does.
Sent round_trip(HttpPlugin& http, args::ClientConfig cfg) {
  auto rid = http.fetch(std::move(cfg));
  if (!rid) return {std::unexpected(rid.error()), ""};
  std::promise<HttpPlugin::Answer> p;
  http.send(*rid, [&p](HttpPlugin::Answer a) { p.set_value(std::move(a)); });
  Sent out{p.get_future().get(), ""};
  if (!out.answer) return out;
  auto response = out.answer->at("rid").to_number<std::uint32_t>();
  for (;;) {
    auto chunk = http.read_body(response);
    EXPECT_TRUE(chunk);
    if (!chunk) break;
    auto& a = chunk->as_array();
    if (a.back().to_number<int>() == 1) break;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) out.body.push_back(static_cast<char>(a[i].to_number<int>()));
  }
  return out;
}

args::ClientConfig get(std::string url) { return {"GET", std::move(url), {}, std::nullopt, {}, {}}; }

class HttpPluginTest : public ::testing::Test {
 protected:
  // The page may reach "/ok/" on either server, nothing else.
  HttpPluginTest()
      : other_([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{200, {}, "other"}; }),
        server_([this](const FakeHttpServer::Request& r) { return answer(r); }),
        http_(2, [this](std::string_view url) {
          return url.starts_with(server_.base_url() + "/ok/") || url.starts_with(other_.base_url() + "/ok/");
        }) {}

  FakeHttpServer::Response answer(const FakeHttpServer::Request& r) {
    if (r.target == "/ok/hello") return {200, {{"X-Thing", "1"}}, "hello"};
    if (r.target == "/ok/big") return {200, {}, std::string(150000, 'b')};
    if (r.target == "/ok/hop") return {302, {{"Location", "/ok/hello"}}, ""};
    if (r.target == "/ok/loop") return {302, {{"Location", "/ok/loop"}}, ""};
    if (r.target == "/ok/away") return {302, {{"Location", server_.base_url() + "/secret"}}, ""};
    if (r.target == "/ok/dots") return {302, {{"Location", "/ok/../secret"}}, ""};
    if (r.target == "/ok/see-other") return {303, {{"Location", "/ok/hello"}}, ""};
    if (r.target == "/ok/elsewhere") return {307, {{"Location", other_.base_url() + "/ok/x"}}, ""};
    return {404, {}, "no"};
  }

  FakeHttpServer other_;
  FakeHttpServer server_;
  HttpPlugin http_;
};

TEST_F(HttpPluginTest, AnswersStatusHeadersAndBodyInChunks) {
  auto s = round_trip(http_, get(server_.base_url() + "/ok/hello"));
  ASSERT_TRUE(s.answer) << s.answer.error();
  EXPECT_EQ(s.answer->at("status"), 200);
  EXPECT_EQ(s.answer->at("statusText"), "OK");
  EXPECT_EQ(s.answer->at("url").as_string(), server_.base_url() + "/ok/hello");
  EXPECT_NE(json::serialize(s.answer->at("headers")).find(R"(["x-thing","1"])"), std::string::npos);
  EXPECT_EQ(s.body, "hello");

  auto big = round_trip(http_, get(server_.base_url() + "/ok/big"));
  ASSERT_TRUE(big.answer);
  EXPECT_EQ(big.body, std::string(150000, 'b'));
}

TEST_F(HttpPluginTest, EveryRedirectHopIsChecked) {
  struct Case {
    std::string path;
    std::string error;  // "" when the request succeeds
    std::string final_path;
  } cases[] = {
      {"/ok/hop", "", "/ok/hello"},
      {"/ok/away", "url not allowed on the configured scope: " + server_.base_url() + "/secret", ""},
      {"/ok/dots", "url not allowed on the configured scope: " + server_.base_url() + "/secret", ""},
      {"/ok/loop", "error following redirect for url (" + server_.base_url() + "/ok/loop): too many redirects", ""},
  };
  for (const auto& c : cases) {
    auto s = round_trip(http_, get(server_.base_url() + c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(s.answer) << c.path << ": " << s.answer.error();
      EXPECT_EQ(s.answer->at("url").as_string(), server_.base_url() + c.final_path);
    } else {
      ASSERT_FALSE(s.answer) << c.path;
      EXPECT_EQ(s.answer.error(), c.error);
    }
  }
  for (const auto& r : server_.requests()) EXPECT_NE(r.target, "/secret");
}

TEST_F(HttpPluginTest, SeeOtherTurnsAPostIntoAGetWithoutBody) {
  args::ClientConfig cfg{"POST", server_.base_url() + "/ok/see-other", {{"content-type", "text/plain"}}, "data", {}, {}};
  auto s = round_trip(http_, cfg);
  ASSERT_TRUE(s.answer);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "data");
  EXPECT_EQ(reqs[0].header("content-type"), "text/plain");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].header("content-type"));
}

TEST_F(HttpPluginTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  args::ClientConfig cfg = get(server_.base_url() + "/ok/elsewhere");
  cfg.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Keep", "1"}};
  auto s = round_trip(http_, cfg);
  ASSERT_TRUE(s.answer);
  EXPECT_EQ(s.body, "other");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer secret");
  ASSERT_EQ(other_.requests().size(), 1u);
  EXPECT_FALSE(other_.requests()[0].header("authorization"));
  EXPECT_FALSE(other_.requests()[0].header("cookie"));
  EXPECT_EQ(other_.requests()[0].header("x-keep"), "1");
}

TEST_F(HttpPluginTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    args::ClientConfig cfg;
    std::string error;
  } cases[] = {
      {get(server_.base_url() + "/secret"), "url not allowed on the configured scope: " + server_.base_url() + "/secret"},
      {get("file:///etc/passwd"), "url not allowed on the configured scope: file:///etc/passwd"},
      {{"GET", server_.base_url() + "/ok/hello", {{"x", "a\r\nInjected: 1"}}, std::nullopt, {}, {}},
       "failed to parse header value"},
      {{"GE T", server_.base_url() + "/ok/hello", {}, std::nullopt, {}, {}}, "invalid HTTP method"},
  };
  for (const auto& c : cases) {
    auto rid = http_.fetch(c.cfg);
    ASSERT_FALSE(rid) << c.cfg.url;
    EXPECT_EQ(rid.error(), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(http_.read_body(99).error(), "resource id 99 is invalid");
}

TEST_F(HttpPluginTest, DefaultScopeIsTheAllowList) {
  HttpPlugin plain(1);
  EXPECT_FALSE(plain.fetch(get(server_.base_url() + "/ok/hello")));
  EXPECT_TRUE(plain.fetch(get("https://console.vantrel.com/api/v1/me")));
}

}  // namespace
}  // namespace vevodaz::desktop
