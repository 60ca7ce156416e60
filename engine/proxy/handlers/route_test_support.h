// A proxy server on loopback with the real router, handlers, forwarder and database, for tests of
// a route from the client's request to what the fake upstream saw and what the client got back.
//
//   class MyRouteTest : public test::ProxiedRouteTest {};
//   add_provider(AppType::Gemini, "g", {{"env", {{"GOOGLE_GEMINI_BASE_URL", upstream.base_url()}}}});
//   route_to("gemini", "g");
//   auto answer = exchange(start(), "GET", "/v1beta/models", "");
//
// The forwarder gets the real adapters and request translations; the request log is a fake whose
// rows the test reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/proxy/handlers/request_log_fake_test_support.h"
#include "engine/proxy/providers/claude_adapter.h"
#include "engine/proxy/providers/claude_translation.h"
#include "engine/proxy/providers/codex_adapter.h"
#include "engine/proxy/providers/codex_translation.h"
#include "engine/proxy/providers/gemini.h"
#include "engine/proxy/resilience/provider_router.h"
#include "engine/proxy/server/server.h"
#include "testing/io_runner.h"
#include "testing/raw_http_client.h"

namespace vevodaz::proxy::handlers::test {

class ProxiedRouteTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    seams_ = forwarder::ForwarderSeams::interim();
    seams_.claude_adapter = std::make_shared<const providers::ClaudeAdapter>();
    seams_.codex_adapter = std::make_shared<const providers::CodexAdapter>();
    seams_.gemini_adapter = std::make_shared<const providers::GeminiAdapter>();
    seams_.claude = std::make_shared<const providers::claude::ClaudeRequestTranslation>();
    seams_.codex = std::make_shared<const providers::codex::CodexRequestTranslation>();
    seams_.tasks = std::make_shared<forwarder::DetachedTasks>();
  }
  // The forwarder's outcome tasks (health rows) finish on the io threads before they go.
  void TearDown() override {
    server_.reset();
    seams_.tasks->wait_idle();
    DaoTest::TearDown();
  }

  // A provider of `app` named "Provider {id}" with these settings; in the failover queue at
  // `queue_position` when one is given.
  void add_provider(AppType app, std::string_view id, boost::json::object settings,
                    std::optional<std::uint64_t> queue_position = std::nullopt) {
    Provider p;
    p.id = std::string(id);
    p.name = fmt::format("Provider {}", id);
    p.settings_config = std::move(settings);
    p.in_failover_queue = queue_position.has_value();
    p.sort_index = queue_position;
    auto saved = db().save_provider(app, p);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  }
  // The tool `app` in proxy mode, routed to `id`; `extra` is added to its live-state record.
  void route_to(std::string_view app, std::string_view id, std::string_view extra = "") {
    home_.write(".vantrel/vevodaz/live-state.json",
                fmt::format(R"({{"apps":{{"{}":{{"mode":"proxy","proxy_route":"{}"{}}}}}}})", app, id, extra));
  }

  std::uint16_t start() {
    ProxyServerOptions options;
    options.handlers = std::make_shared<ProxyRouteHandlers>(seams_, codex_services_);
    options.client_host = [] { return std::optional<std::string>(); };
    options.request_log = log_;
    server_ = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, true}, db_, nullptr, options);
    auto info = io_.run(server_->start());
    EXPECT_TRUE(info.has_value()) << info.error().to_string();
    return info ? info->port : 0;
  }

  // One request on a fresh connection; `extra` is more header lines, each ending in "\r\n".
  static testing::RawHttpClient::Response exchange(std::uint16_t port, std::string_view method,
                                                   std::string_view target, std::string_view body,
                                                   std::string_view extra = "") {
    testing::RawHttpClient client(port);
    client.send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}"
                            "Content-Length: {}\r\n\r\n{}",
                            method, target, extra, body.size(), body));
    return client.read_response();
  }
  static boost::json::value js(std::string_view text) {
    auto v = formats::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : boost::json::value();
  }
  static std::string header(const testing::RawHttpClient::Response& r, std::string_view name) {
    auto it = r.find(std::string(name));
    return it == r.end() ? std::string("<absent>") : std::string(it->value());
  }

  forwarder::ForwarderSeams seams_;
  // The answer side of the Responses routes; null: what start-up installed (the interim services).
  std::shared_ptr<const CodexResponseServices> codex_services_;
  std::shared_ptr<FakeRequestLog> log_ = std::make_shared<FakeRequestLog>();
  testing::IoRunner io_{3};
  std::unique_ptr<ProxyServer> server_;
};

}  // namespace vevodaz::proxy::handlers::test
