#include "engine/proxy/handler_context.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "engine/core/config_generation.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/resilience/provider_router.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy {
namespace {

boost::json::value js(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

class RequestContextTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    state_ = ProxyState::create(ProxyConfig{}, db_, nullptr, &clock_);
  }

  void add(AppType app, std::string_view id, std::optional<int> queue_position, std::string_view category = "custom") {
    sql(fmt::format("INSERT INTO providers (id, app_type, name, settings_config, category, sort_index, "
                    "in_failover_queue) VALUES ('{0}', '{1}', 'Name {0}', '{{}}', '{2}', {3}, {4})",
                    id, as_str(app), category, queue_position ? std::to_string(*queue_position) : "NULL",
                    queue_position ? 1 : 0));
  }
  void failover(AppType app, bool on, int max_retries = 3) {
    sql(fmt::format("UPDATE proxy_config SET auto_failover_enabled = {}, max_retries = {}, "
                    "streaming_first_byte_timeout = 60, non_streaming_timeout = 600 WHERE app_type = '{}'",
                    on ? 1 : 0, max_retries, as_str(app)));
  }
  // The live-state record, announced as the mode controller announces its writes.
  void route(std::string_view app, std::string_view id, bool stack) {
    home_.write(".vantrel/vevodaz/live-state.json",
                fmt::format(R"({{"apps":{{"{}":{{"mode":"proxy","proxy_route":"{}","stack":{{"enabled":{},"members":["{}"]}}}}}}}})",
                            app, id, stack ? "true" : "false", id));
    config_generation::advance();
  }

  std::expected<RequestContext, ProxyError> build(AppType app, std::string_view body = R"({"model":"m1"})",
                                                  const HeaderMap& headers = {},
                                                  const std::optional<StackTarget>& stack = std::nullopt) {
    const boost::json::value parsed = js(body);
    const std::string_view name = as_str(app);
    return io_.run(RequestContext::create(state_, parsed, headers, app, "Label", name, stack));
  }

  static std::vector<std::string> ids(const RequestContext& c) {
    std::vector<std::string> out;
    for (const auto& p : c.providers) out.push_back(p.id);
    return out;
  }

  testing::ManualClock clock_;
  testing::IoRunner io_{2};
  ProxyState state_;
};

TEST_F(RequestContextTest, BuildsTheChainOrTheRightError) {
  add(AppType::Claude, "a", 1);
  add(AppType::Claude, "b", 0);
  add(AppType::Claude, "cur", std::nullopt);

  // Failover off with the routed provider: it alone.
  route("claude", "cur", false);
  auto off = build(AppType::Claude);
  ASSERT_TRUE(off.has_value()) << off.error().to_string();
  EXPECT_EQ(ids(*off), (std::vector<std::string>{"cur"}));
  EXPECT_EQ(off->provider.id, "cur");
  EXPECT_EQ(off->current_provider_id, "cur");
  EXPECT_FALSE(off->config.auto_failover_enabled);

  // Failover on: the queue in queue order, the current provider not put in front.
  failover(AppType::Claude, true);
  auto on = build(AppType::Claude);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  EXPECT_EQ(ids(*on), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(on->provider.id, "b");
  EXPECT_EQ(on->current_provider_id, "cur");

  // Every queued breaker open.
  for (const char* id : {"a", "b"}) {
    auto breaker = io_.run(state_.provider_router->get_or_create_circuit_breaker(AppType::Claude, id));
    for (int i = 0; i < 10; ++i) breaker->record_failure(false);
  }
  auto open = build(AppType::Claude);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind(), ProxyError::Kind::AllProvidersCircuitOpen);

  // Aggregation mode with failover on: the current provider alone, breakers not consulted, and
  // failover turned off for the forwarder.
  route("claude", "cur", true);
  auto stacked_mode = build(AppType::Claude);
  ASSERT_TRUE(stacked_mode.has_value()) << stacked_mode.error().to_string();
  EXPECT_EQ(ids(*stacked_mode), (std::vector<std::string>{"cur"}));
  EXPECT_FALSE(stacked_mode->config.auto_failover_enabled);
  EXPECT_EQ(stacked_mode->forwarder_settings(state_).max_provider_attempts, 1u);
}

TEST_F(RequestContextTest, ReportsMissingProvidersAndUnreadableConfiguration) {
  // Failover off, no current provider.
  auto none = build(AppType::Codex);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ProxyError::Kind::NoProvidersConfigured);
  // Failover on, empty queue.
  failover(AppType::Codex, true);
  auto empty_queue = build(AppType::Codex);
  ASSERT_FALSE(empty_queue.has_value());
  EXPECT_EQ(empty_queue.error().kind(), ProxyError::Kind::NoProvidersConfigured);
  // Failover on, the official Codex provider current: it alone.
  add(AppType::Codex, "codex-official", 0, "official");
  route("codex", "codex-official", false);
  auto official = build(AppType::Codex);
  ASSERT_TRUE(official.has_value()) << official.error().to_string();
  EXPECT_EQ(ids(*official), (std::vector<std::string>{"codex-official"}));
  // The configuration table unreadable.
  sql("DROP TABLE proxy_config");
  auto broken = build(AppType::Codex);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ProxyError::Kind::DatabaseError);
  EXPECT_FALSE(broken.error().text().empty());
}

TEST_F(RequestContextTest, FallsBackToDefaultsForUnreadableFeatureRecords) {
  add(AppType::Claude, "cur", std::nullopt);
  route("claude", "cur", false);
  ASSERT_TRUE(db().set_setting("optimizer_config", R"({"enabled":true})").has_value());
  ASSERT_TRUE(db().set_setting("rectifier_config", R"({"enabled":"true"})").has_value());
  ASSERT_TRUE(db().set_setting("copilot_optimizer_config", R"({"enabled":false,"enabled":false})").has_value());
  ASSERT_TRUE(db().set_setting("privacy_filter_config", "not json").has_value());
  auto c = build(AppType::Claude);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->optimizer_config, (OptimizerConfig{true, true, true}));
  EXPECT_EQ(c->rectifier_config, RectifierConfig{});
  EXPECT_EQ(c->copilot_optimizer_config, CopilotOptimizerConfig{});
  EXPECT_EQ(c->copilot_optimizer_config.warmup_model, "gpt-5-mini");
  EXPECT_EQ(c->privacy_filter_config, PrivacyFilterConfig{});
}

TEST_F(RequestContextTest, AnUnreadablePrivacySettingKeepsTheLastOneRead) {
  add(AppType::Claude, "cur", std::nullopt);
  route("claude", "cur", false);
  const PrivacyFilterConfig on{true, true};
  ASSERT_TRUE(db().set_setting("privacy_filter_config", R"({"enabled":true,"filterToolResults":true})").has_value());
  auto first = build(AppType::Claude);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->privacy_filter_config, on);

  testing::LogCapture logs;
  ASSERT_TRUE(db().set_setting("privacy_filter_config", R"({"enabled":true,"enabled":true})").has_value());
  auto broken = build(AppType::Claude);
  ASSERT_TRUE(broken.has_value()) << broken.error().to_string();  // the request still runs
  EXPECT_EQ(broken->privacy_filter_config, on);                   // filtered, as last read
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.level == spdlog::level::warn && r.message.starts_with("[PrivacyFilter] Could not read")) ++warnings;
  }
  EXPECT_EQ(warnings, 1);

  // A readable setting takes over again (and leaves the defaults as the last one read).
  sql("DELETE FROM settings WHERE key = 'privacy_filter_config'");
  auto cleared = build(AppType::Claude);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->privacy_filter_config, PrivacyFilterConfig{});
}

TEST_F(RequestContextTest, TakesModelSessionAndStackTarget) {
  add(AppType::Claude, "cur", std::nullopt);
  route("claude", "cur", false);
  struct Case {
    std::string_view body;
    std::string model;
  };
  const Case cases[] = {{R"({})", "unknown"}, {R"({"model":42})", "unknown"}, {R"({"model":""})", ""},
                        {R"({"model":"claude-x"})", "claude-x"}, {R"([1])", "unknown"}};
  for (const Case& c : cases) {
    auto built = build(AppType::Claude, c.body);
    ASSERT_TRUE(built.has_value()) << c.body;
    EXPECT_EQ(built->request_model, c.model) << c.body;
    EXPECT_FALSE(built->upstream_model.has_value());
  }

  HeaderMap headers;
  headers.append("x-claude-code-session-id", "abc");
  auto with_session = build(AppType::Claude, R"({"metadata":{"user_id":"u_session_other"}})", headers);
  ASSERT_TRUE(with_session.has_value());
  EXPECT_EQ(with_session->session_id, "abc");
  EXPECT_TRUE(with_session->session_client_provided);
  EXPECT_EQ(with_session->start_time, clock_.steady_now());

  // A stack target: the member alone, failover off even when configured on.
  failover(AppType::Claude, true);
  StackTarget target;
  target.provider.id = "member";
  target.provider.name = "Member";
  target.model = "upstream-m";
  target.requested = "qrv-claude-member--m";
  auto stacked = build(AppType::Claude, R"({"model":"ignored"})", {}, target);
  ASSERT_TRUE(stacked.has_value()) << stacked.error().to_string();
  EXPECT_TRUE(stacked->is_stacked);
  EXPECT_EQ(ids(*stacked), (std::vector<std::string>{"member"}));
  EXPECT_EQ(stacked->current_provider_id, "member");
  EXPECT_EQ(stacked->request_model, "qrv-claude-member--m");
  EXPECT_FALSE(stacked->config.auto_failover_enabled);
}

TEST_F(RequestContextTest, DecidesTheForwardersLimits) {
  add(AppType::Claude, "a", 0);
  failover(AppType::Claude, true, 3);
  auto on = build(AppType::Claude);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  ForwarderSettings s = on->forwarder_settings(state_);
  EXPECT_EQ(s.max_provider_attempts, 4u);
  EXPECT_EQ(s.first_byte_timeout_secs, 60u);
  EXPECT_EQ(s.non_streaming_timeout_secs, 600u);
  EXPECT_TRUE(s.auto_failover_enabled);
  EXPECT_EQ(s.state.provider_router, state_.provider_router);  // shared, not copied

  RequestContext off = *on;
  off.config.auto_failover_enabled = false;
  testing::LogCapture logs;
  ForwarderSettings t = off.forwarder_settings(state_);
  EXPECT_EQ(logs.count("proxy::handler_context", spdlog::level::debug,
                       "[claude] Failover disabled, timeout configs are bypassed"),
            1);
  EXPECT_EQ(t.max_provider_attempts, 1u);
  EXPECT_EQ(t.first_byte_timeout_secs, 0u);
  EXPECT_EQ(t.non_streaming_timeout_secs, 0u);

  // The request's forwarder is built from exactly these settings.
  const RequestForwarder forwarder = on->create_forwarder(state_);
  EXPECT_EQ(forwarder.settings().max_provider_attempts, 4u);
  EXPECT_EQ(forwarder.settings().first_byte_timeout_secs, 60u);
  EXPECT_EQ(forwarder.settings().state.status, state_.status);
  EXPECT_FALSE(forwarder.last_outbound_model().has_value());
}

TEST(RequestContextUri, TakesTheGeminiModelFromThePath) {
  struct Case {
    std::string_view uri;
    std::string model;
  };
  const Case cases[] = {
      {"/v1beta/models/gemini-2.5-pro:streamGenerateContent", "gemini-2.5-pro"},
      {"/v1beta/models", "unknown"},
      {"/gemini/v1/models/x?alt=sse", "x"},
      {"/v1beta/models/:generate", "unknown"},
      {"/v1beta/other/y", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    RequestContext context;
    context.request_model = "before";
    EXPECT_EQ(std::move(context).with_model_from_uri(c.uri).request_model, c.model) << c.uri;
  }
}

}  // namespace
}  // namespace vevodaz::proxy
