// The rows of a burst of requests through the real server and the database's batch writer: every
// answered request leaves its row, none twice, with the server stopped half-way through.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/batch_writer.h"
#include "engine/proxy/handlers/route_test_support.h"
#include "testing/fake_http_server.h"

namespace vevodaz::proxy::handlers {
namespace {

using testing::FakeHttpServer;
using Table = database::test::Table;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRequests = 1'000;
#else
constexpr int kRequests = 10'000;
#endif
constexpr int kClients = 8;

constexpr std::string_view kRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";

class BatchedRowsTest : public test::ProxiedRouteTest {};

TEST_F(BatchedRowsTest, EveryAnsweredRequestOfABurstLeavesOneRowThroughAStop) {
  // Every fourth request fails upstream: an error row; the others are answered with a usage row
  // of their own message id. Never four failures in a row: the breaker stays closed.
  std::atomic<int> served = 0;
  FakeHttpServer upstream([&served](const FakeHttpServer::Request&) {
    const int n = ++served;
    if (n % 4 == 0) {
      return FakeHttpServer::Response{503, {{"Content-Type", "application/json"}},
                                      R"({"error":{"type":"overloaded_error","message":"busy"}})"};
    }
    return FakeHttpServer::Response{
        200,
        {{"Content-Type", "application/json"}},
        fmt::format(R"({{"id":"msg_{}","type":"message","role":"assistant","content":[{{"type":"text","text":"Hi"}}],)"
                    R"("model":"claude-sonnet-4-20250514","stop_reason":"end_turn","usage":{{"input_tokens":3,)"
                    R"("output_tokens":1}}}})",
                    n)};
  });
  add_provider(AppType::Claude, "p",
               {{"env", {{"ANTHROPIC_BASE_URL", upstream.base_url()}, {"ANTHROPIC_AUTH_TOKEN", "sk-p"}}}});
  route_to("claude", "p");
  // The state's own request log: the priced log over the database, through its batch writer.
  ProxyServerOptions options;
  options.handlers = std::make_shared<ProxyRouteHandlers>(seams_, codex_services_);
  options.client_host = [] { return std::optional<std::string>(); };
  server_ = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, true}, db_, nullptr, options);
  auto info = io_.run(server_->start());
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  const std::uint16_t port = info->port;

  std::atomic<int> answered_ok = 0;
  std::atomic<int> answered_failed = 0;
  std::atomic<int> other = 0;
  std::atomic<int> next = 0;
  auto client = [&] {
    while (next++ < kRequests) {
      try {
        auto r = exchange(port, "POST", "/v1/messages", kRequest,
                          "x-api-key: PROXY_MANAGED\r\nanthropic-version: 2023-06-01\r\n");
        if (r.result_int() == 200) {
          ++answered_ok;
        } else if (r.result_int() == 503) {
          ++answered_failed;
        } else {
          ++other;
        }
      } catch (const std::exception&) {
        return;  // the server stopped: no more connections
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(client);

  while (answered_ok + answered_failed < kRequests / 2) std::this_thread::yield();
  const int answered_before_stop = answered_ok + answered_failed;
  ASSERT_TRUE(io_.run(server_->stop()).has_value());
  // Read on a connection of its own, without flushing: the stop wrote what came before it.
  auto plain = database::Connection::open(db().path());
  ASSERT_TRUE(plain.has_value());
  const int rows_at_stop = std::stoi(database::test::scalar(*plain, "SELECT count(*) FROM proxy_request_logs"));
  EXPECT_GE(rows_at_stop, answered_before_stop);

  for (auto& t : clients) t.join();
  EXPECT_EQ(other.load(), 0);
  ASSERT_LT(answered_ok + answered_failed, kRequests) << "the stop came before the burst ended";
  EXPECT_EQ(rows("SELECT status_code = 200, count(*), count(DISTINCT request_id) FROM proxy_request_logs "
                 "GROUP BY status_code = 200 ORDER BY 1"),
            (Table{{"0", std::to_string(answered_failed), std::to_string(answered_failed)},
                   {"1", std::to_string(answered_ok), std::to_string(answered_ok)}}));
  EXPECT_EQ(one("SELECT count(*) FROM provider_health WHERE provider_id = 'p' AND last_success_at IS NOT NULL AND "
                "last_failure_at IS NOT NULL"),
            "1");
  EXPECT_EQ(server_->get_status().write_queue_waits, 0u);
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
