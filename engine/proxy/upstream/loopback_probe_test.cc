#include "engine/proxy/upstream/loopback_probe.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/platform/system_proxy.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/raw_tcp_fake.h"

namespace vevodaz::proxy::loopback_probe {
namespace {

using testing::FakeHttpServer;

// Our own proxy's health route: 200 and the probe header echoed.
FakeHttpServer::Response echo(const FakeHttpServer::Request& request) {
  FakeHttpServer::Response response{200, {}, R"({"status":"ok"})"};
  if (auto token = request.header(kProbeHeader)) response.headers.emplace_back(std::string(kProbeHeader), *token);
  return response;
}

ProbeOptions through(platform::SystemProxySettings settings) {
  auto fake = std::make_shared<platform::FakeSystemProxy>();
  fake->set(std::move(settings));
  return ProbeOptions{.system_proxy = fake};
}

TEST(LoopbackProbeTest, OurOwnAnswerEchoingTheTokenGivesNoReason) {
  FakeHttpServer ours(echo);
  testing::IoRunner io(1);
  EXPECT_EQ(io.run(hijack_reason(ours.base_url(), through({}))), std::nullopt);
  ASSERT_EQ(ours.requests().size(), 1u);
  EXPECT_EQ(ours.requests()[0].method, "GET");
  EXPECT_EQ(ours.requests()[0].target, "/health");
  const auto token = ours.requests()[0].header(kProbeHeader);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 36u);
}

TEST(LoopbackProbeTest, ASystemProxyThatTakesLoopbackAwayIsFound) {
  FakeHttpServer ours(echo);
  FakeHttpServer system_proxy([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {}, "hello from somewhere else"};
  });
  EXPECT_EQ(hijack_reason_blocking(ours.base_url(), through({.http_proxy = system_proxy.base_url()})),
            "返回的不是本地路由的响应（HTTP 200 OK）");
  EXPECT_TRUE(ours.requests().empty());
  ASSERT_EQ(system_proxy.requests().size(), 1u);
  EXPECT_EQ(system_proxy.requests()[0].target, ours.base_url() + "/health") << "absolute form: a proxy request";

  // ALL_PROXY is followed too, and NO_PROXY naming the loopback address keeps the probe direct.
  EXPECT_TRUE(hijack_reason_blocking(ours.base_url(), through({.all_proxy = system_proxy.base_url()})));
  EXPECT_EQ(hijack_reason_blocking(ours.base_url(),
                                   through({.http_proxy = system_proxy.base_url(), .no_proxy = {"127.0.0.1"}})),
            std::nullopt);
  EXPECT_EQ(system_proxy.requests().size(), 2u);
}

TEST(LoopbackProbeTest, ForeignAnswersNameTheirStatus) {
  struct Case {
    unsigned status;
    std::string echoed;  // "" = no header, "=" = the probe's own token
    std::string reason;  // "" = none
  };
  const Case cases[] = {
      {200, "=", ""},
      {204, "=", ""},
      {200, "", "返回的不是本地路由的响应（HTTP 200 OK）"},
      {200, "another-engines-token", "返回的不是本地路由的响应（HTTP 200 OK）"},
      {502, "=", "返回的不是本地路由的响应（HTTP 502 Bad Gateway）"},
      {302, "=", "返回的不是本地路由的响应（HTTP 302 Found）"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&c](const FakeHttpServer::Request& request) {
      FakeHttpServer::Response response{c.status, {}, ""};
      if (c.echoed == "=") {
        response.headers.emplace_back(std::string(kProbeHeader), request.header(kProbeHeader).value_or(""));
      } else if (!c.echoed.empty()) {
        response.headers.emplace_back(std::string(kProbeHeader), c.echoed);
      }
      return response;
    });
    const auto reason = hijack_reason_blocking(server.base_url(), through({}));
    EXPECT_EQ(reason.value_or(""), c.reason) << c.status << " " << c.echoed;
  }
}

TEST(LoopbackProbeTest, NoAnswerIsAFailedRequest) {
  // A system proxy on a port nobody listens on: the connection is refused.
  std::string closed;
  {
    FakeHttpServer gone(echo);
    closed = gone.base_url();
  }
  FakeHttpServer ours(echo);
  const auto refused = hijack_reason_blocking(ours.base_url(), through({.http_proxy = closed}));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("请求失败: ")) << *refused;

  // A system proxy that accepts and never answers: the time-out ends the probe.
  testing::RawTcpFake silent([](const testing::RawTcpFake::Request&) {
    return testing::RawTcpFake::Reply{.bytes = "", .stall = true};
  });
  auto options = through({.http_proxy = silent.base_url()});
  options.timeout = std::chrono::milliseconds(300);
  const auto timed_out = hijack_reason_blocking(ours.base_url(), options);
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->starts_with("请求失败: ")) << *timed_out;
  EXPECT_TRUE(ours.requests().empty());
}

TEST(LoopbackProbeTest, AnUnusableProxySettingSkipsTheProbe) {
  FakeHttpServer ours(echo);
  testing::LogCapture logs;
  EXPECT_EQ(hijack_reason_blocking(ours.base_url(), through({.http_proxy = "ftp://nowhere:21"})), std::nullopt);
  EXPECT_TRUE(ours.requests().empty());
  bool logged = false;
  for (const auto& r : logs.records()) {
    logged |= r.target == "proxy::loopback_probe" && r.level == spdlog::level::debug &&
              r.message.starts_with("[LOOPBACK] 建自检客户端失败，跳过: ");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vevodaz::proxy::loopback_probe
