// Request-log rows through the real server, router, handlers and database on loopback: what the
// priced request log (usage/logger.h) stores for relayed and converted answers, repeats,
// failed forwards and with usage logging off.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "engine/proxy/handlers/route_test_support.h"
#include "engine/proxy/usage/counted_request_log_test_support.h"
#include "engine/proxy/usage/logger.h"
#include "testing/fake_http_server.h"

namespace vevodaz::proxy::handlers {
namespace {

using testing::FakeHttpServer;
using Table = database::test::Table;

// Names the model without a date, while the answer below names the dated one, so a row shows which
// of its model columns come from the request and which from the answer.
constexpr std::string_view kRowsRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kRowsStreamRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

// The id becomes the row's request_id, "session:msg_1", and the usage object supplies its 21 input
// and 4 output tokens.
constexpr std::string_view kRowsAnthropicWhole =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hi!"}],)"
    R"("model":"claude-sonnet-4-20250514","stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":21,"output_tokens":4}})";

// The token counts come in a chunk of their own, with no choices, after the one carrying
// finish_reason. A reader that stopped at the finish would log no tokens.
constexpr std::string_view kRowsChatStream =
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
    "\"content\":\"Hel\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[],\"usage\":{\"prompt_tokens\":11,"
    "\"completion_tokens\":5}}\n\n"
    "data: [DONE]\n\n";

// Each test adds a provider that points at a fake upstream, routes "claude" to it, starts the
// server and then compares what the client got with what the log table holds.
class UsageRowsTest : public test::ProxiedRouteTest {
 protected:
  // Starts the proxy on a port the system picks and returns that port, or 0 after a recorded
  // failure. The real logger writes to the test's database; the counting wrapper around it lets a
  // test wait for a write or prove there was none.
  std::uint16_t start_logged(bool logging = true) {
    counted_ = std::make_shared<usage::test::CountedRequestLog>(std::make_shared<usage::UsageLogger>(db_, nullptr));
    ProxyServerOptions options;
    options.handlers = std::make_shared<ProxyRouteHandlers>(seams_, codex_services_);
    options.client_host = [] { return std::optional<std::string>(); };
    options.request_log = counted_;
    server_ = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, logging}, db_, nullptr, options);
    auto info = io_.run(server_->start());
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful start.
    EXPECT_TRUE(info.has_value()) << info.error().to_string();
    return info ? info->port : 0;
  }
  // Without an api_format the tests expect the upstream's answer to be relayed; with "openai_chat"
  // it is converted. A failed save ends only this helper, not the test that called it.
  void add_claude_provider(std::string_view id, const std::string& base_url, std::optional<std::string> api_format = {}) {
    Provider p;
    p.id = std::string(id);
    p.name = fmt::format("Provider {}", id);
    p.settings_config = boost::json::object{
        {"env", {{"ANTHROPIC_BASE_URL", base_url}, {"ANTHROPIC_AUTH_TOKEN", fmt::format("sk-{}", id)}}}};
    p.meta.emplace();
    p.meta->api_format = std::move(api_format);
    auto saved = db().save_provider(AppType::Claude, p);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  }
  // The client side is the same Messages call in every test, so relaying or converting depends on
  // the provider alone.
  static testing::RawHttpClient::Response send(std::uint16_t port, std::string_view body) {
    return exchange(port, "POST", "/v1/messages", body, "x-api-key: PROXY_MANAGED\r\nanthropic-version: 2023-06-01\r\n");
  }
  // The costs are cast to REAL so that they compare as numbers, whatever text form they are stored
  // in. The tests match the result by position: a change in the column order must be made in their
  // expected rows too.
  Table log_rows() {
    return rows(
        "SELECT request_id, provider_id, app_type, model, request_model, pricing_model, input_tokens, output_tokens, "
        "CAST(input_cost_usd AS REAL), CAST(output_cost_usd AS REAL), CAST(total_cost_usd AS REAL), status_code, "
        "is_streaming, cost_multiplier, data_source FROM proxy_request_logs ORDER BY created_at, request_id");
  }

  // Shared with the server, so a test can watch the writes while requests are served.
  std::shared_ptr<usage::test::CountedRequestLog> counted_;
};

// The expected costs follow from 3 and 15 dollars per million tokens: 21 input tokens cost
// 0.000063, 4 output tokens 0.00006, together 0.000123.
TEST_F(UsageRowsTest, ARelayedClaudeAnswerLeavesOnePricedRowAndItsRepeatNothing) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kRowsAnthropicWhole)};
  });
  add_claude_provider("anth", upstream.base_url());
  route_to("claude", "anth");
  const std::uint16_t port = start_logged();

  EXPECT_EQ(send(port, kRowsRequest).result_int(), 200);
  // The client having its answer does not show that the row is stored, so the table is read only
  // after the write was counted.
  counted_->wait_for(1);
  const Table want = {{"session:msg_1", "anth", "claude", "claude-sonnet-4-20250514", "claude-sonnet-4",
                       "claude-sonnet-4-20250514", "21", "4", "6.3e-05", "6e-05", "0.000123", "200", "0", "1", "proxy"}};
  EXPECT_EQ(log_rows(), want);
  // The upstream answers the same message again: the request is already counted.
  EXPECT_EQ(send(port, kRowsRequest).result_int(), 200);
  // Counts calls to the log, not rows: the repeat reaches it as a second write yet adds no row.
  // Without this wait the table could be compared before the repeat was handled.
  counted_->wait_for(2);
  EXPECT_EQ(log_rows(), want);
}

// The row holds the model and counts the upstream streamed, next to the model the client asked
// for.
TEST_F(UsageRowsTest, AConvertedChatStreamLeavesOnePricedRow) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, std::string(kRowsChatStream)};
  });
  add_claude_provider("chat", upstream.base_url(), "openai_chat");
  route_to("claude", "chat");
  const std::uint16_t port = start_logged();

  EXPECT_EQ(send(port, kRowsStreamRequest).result_int(), 200);
  counted_->wait_for(1);
  const Table got = log_rows();
  // Stops here unless there is exactly one row, as got[0] is read next. The request_id in its
  // first column is left out of the comparison. The costs are 11 * 0.6 / 1e6 = 6.6e-06 and 5 * 2.2
  // / 1e6 = 1.1e-05.
  ASSERT_EQ(got.size(), 1u);
  // The fake's counts at the seeded glm-4.6 prices (0.6 and 2.2 per million).
  EXPECT_EQ(Table(1, std::vector<std::string>(got[0].begin() + 1, got[0].end())),
            (Table{{"chat", "claude", "glm-4.6", "claude-sonnet-4", "glm-4.6", "11", "5", "6.6e-06", "1.1e-05",
                    "1.76e-05", "200", "1", "1", "proxy"}}));
}

// No answer names a model here, so the row carries the requested one, with zero tokens, zero cost,
// an empty pricing model and an error text.
TEST_F(UsageRowsTest, AFailedForwardLeavesItsErrorRow) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{503, {{"Content-Type", "application/json"}},
                                    R"({"error":{"message":"overloaded","type":"server_error"}})"};
  });
  add_claude_provider("chat", upstream.base_url(), "openai_chat");
  route_to("claude", "chat");
  const std::uint16_t port = start_logged();
  EXPECT_EQ(send(port, kRowsRequest).result_int(), 503);
  // Written before the answer.
  EXPECT_EQ(rows("SELECT provider_id, model, status_code, input_tokens, total_cost_usd, cost_multiplier, "
                 "pricing_model, error_message IS NOT NULL FROM proxy_request_logs"),
            (Table{{"chat", "claude-sonnet-4", "503", "0", "0", "1.0", "", "1"}}));
}

// One success and one failure, since each leaves a row when logging is on.
TEST_F(UsageRowsTest, WithLoggingOffNothingIsWritten) {
  std::atomic<int> calls = 0;
  FakeHttpServer upstream([&calls](const FakeHttpServer::Request&) {
    // Only the first call succeeds; later ones get the 503, so a repeated forward could not turn
    // the second request into a success.
    if (++calls == 1) return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kRowsAnthropicWhole)};
    return FakeHttpServer::Response{503, {{"Content-Type", "application/json"}}, R"({"error":{"message":"x"}})"};
  });
  add_claude_provider("anth", upstream.base_url());
  route_to("claude", "anth");
  const std::uint16_t port = start_logged(/*logging=*/false);
  EXPECT_EQ(send(port, kRowsRequest).result_int(), 200);
  EXPECT_EQ(send(port, kRowsRequest).result_int(), 503);
  // Stronger than the empty table below: the log was not even called.
  EXPECT_EQ(counted_->writes(), 0u);
  EXPECT_EQ(one("SELECT count(*) FROM proxy_request_logs"), "0");
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
