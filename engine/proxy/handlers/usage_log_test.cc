#include "engine/proxy/handlers/usage_log.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"
#include "engine/proxy/handlers/request_log_fake_test_support.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy::handlers {
namespace {

using namespace std::chrono_literals;

boost::json::value js(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

class UsageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = ProxyState::create(ProxyConfig{}, nullptr, nullptr, &clock_);
    state_.request_log = log_;
    context_.app_name = "claude";
    context_.app_type = AppType::Claude;
    context_.request_model = "A";
    context_.provider.id = "p1";
    context_.session_id = "s1";
    context_.start_time = clock_.steady_now();
  }

  UsageLogEntry entry(std::string_view app, std::optional<std::string> message_id) {
    UsageLogEntry e;
    e.usage.input_tokens = 10;
    e.usage.message_id = std::move(message_id);
    e.app_type = std::string(app);
    e.provider_id = "p1";
    e.model = "C";
    e.request_model = "A";
    e.upstream_model = "B";
    e.billing_multiplier = *Decimal::parse("1");
    e.status = 200;
    e.session_id = "s1";
    return e;
  }

  testing::ManualClock clock_;
  testing::IoRunner io_{2};
  std::shared_ptr<test::FakeRequestLog> log_ = std::make_shared<test::FakeRequestLog>();
  ProxyState state_;
  RequestContext context_;
};

TEST_F(UsageLogTest, PreparesAClaudeRecordOnlyForUsableUsage) {
  EXPECT_FALSE(prepare_claude_usage_log(state_, context_, js(R"({"model":"m"})"), 200, false));
  EXPECT_FALSE(prepare_claude_usage_log(
      state_, context_, js(R"({"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0}})"), 200, false));

  struct Case {
    const char* name;
    std::string_view response;
    std::optional<std::string> upstream_model;
    std::string model;
    std::string upstream;
  };
  const Case cases[] = {
      {"response model", R"({"model":"C","usage":{"input_tokens":1,"output_tokens":2}})", "B", "C", "B"},
      {"empty model, upstream known", R"({"model":"","usage":{"input_tokens":1,"output_tokens":2}})", "B", "B", "B"},
      {"empty model, no upstream", R"({"model":"","usage":{"input_tokens":1,"output_tokens":2}})", std::nullopt, "A",
       "A"},
  };
  clock_.advance(250ms);
  for (const Case& c : cases) {
    context_.upstream_model = c.upstream_model;
    auto log = prepare_claude_usage_log(state_, context_, js(c.response), 201, true);
    ASSERT_TRUE(log.has_value()) << c.name;
    EXPECT_EQ(log->model, c.model) << c.name;
    EXPECT_EQ(log->upstream_model, c.upstream) << c.name;
    EXPECT_EQ(log->request_model, "A");
    EXPECT_EQ(log->provider_id, "p1");
    EXPECT_EQ(log->app_type, "claude");
    EXPECT_EQ(log->latency_ms, 250u);
    EXPECT_EQ(log->status, 201);
    EXPECT_TRUE(log->is_stream);
  }
}

TEST_F(UsageLogTest, UsesTheProvidersMultiplierOrOne) {
  const boost::json::value response = js(R"({"usage":{"input_tokens":1,"output_tokens":2}})");
  struct Case {
    std::optional<std::string> multiplier;
    std::string expected;
  };
  const Case cases[] = {{std::nullopt, "1"}, {"abc", "1"}, {"1.5", "1.5"}};
  for (const Case& c : cases) {
    context_.provider.meta = ProviderMeta{};
    context_.provider.meta->billing_multiplier = c.multiplier;
    auto log = prepare_claude_usage_log(state_, context_, response, 200, false);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->billing_multiplier, *Decimal::parse(c.expected)) << c.multiplier.value_or("none");
  }
  context_.provider.meta.reset();
  EXPECT_EQ(prepare_claude_usage_log(state_, context_, response, 200, false)->billing_multiplier, *Decimal::parse("1"));
}

TEST_F(UsageLogTest, PricesAndKeysEachRow) {
  struct Case {
    const char* name;
    std::optional<std::string> source;
    std::string app;
    std::optional<std::string> message_id;
    std::string pricing_model;
    std::string request_id;  // empty: a fresh UUID
  };
  const Case cases[] = {
      {"request source prices the upstream model", "request", "claude", "msg_1", "B", "session:msg_1"},
      {"other source prices the answered model", "response", "claude-desktop", "msg_1", "C", "session:msg_1"},
      {"unreadable source prices the answered model", std::nullopt, "claude", "msg_1", "C", "session:msg_1"},
      {"codex keyed with app and provider", "response", "codex", "resp_9", "C", "session:codex:p1:resp_9"},
      {"no id: uuid", "response", "codex", std::nullopt, "C", ""},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<test::FakeRequestLog>();
    fresh->pricing_source = c.source;
    state_.request_log = fresh;
    io_.run(log_usage(state_, entry(c.app, c.message_id)));
    const auto rows = fresh->usage_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].pricing_model, c.pricing_model) << c.name;
    EXPECT_EQ(rows[0].model, "C");
    EXPECT_EQ(rows[0].request_model, "A");
    if (c.request_id.empty()) {
      EXPECT_EQ(rows[0].request_id.size(), 36u) << c.name;
    } else {
      EXPECT_EQ(rows[0].request_id, c.request_id) << c.name;
    }
    EXPECT_FALSE(rows[0].provider_type.has_value());
  }
}

TEST_F(UsageLogTest, TheSwitchIsTheUsersChoiceEvenWhileTheConfigurationIsLocked) {
  ProxyConfig off;
  off.enable_logging = false;
  state_.set_config(off);
  // A writer holds the configuration lock while the row would be written: logging stays off.
  state_.config->with([&](ProxyConfig&) {
    EXPECT_FALSE(usage_logging_enabled(state_));
    io_.run(log_usage(state_, entry("claude", "msg_1")));
  });
  EXPECT_TRUE(log_->usage_rows().empty());

  ProxyConfig on;
  state_.set_config(on);
  state_.config->with([&](ProxyConfig&) { io_.run(log_usage(state_, entry("claude", "msg_2"))); });
  EXPECT_EQ(log_->usage_rows().size(), 1u);
}

TEST_F(UsageLogTest, SpawnsTheWholeResponseRowInTheBackground) {
  const boost::json::value response = js(R"({"id":"msg_7","model":"C","usage":{"input_tokens":3,"output_tokens":4}})");
  ProxyConfig off;
  off.enable_logging = false;
  state_.set_config(off);
  EXPECT_FALSE(spawn_claude_usage_log(state_, context_, response, 200, false));
  state_.set_config(ProxyConfig{});
  EXPECT_FALSE(spawn_claude_usage_log(state_, context_, js(R"({"model":"C"})"), 200, false));

  EXPECT_TRUE(spawn_claude_usage_log(state_, context_, response, 200, false));
  log_->first_write().wait();
  const auto rows = log_->usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].request_id, "session:msg_7");
  EXPECT_FALSE(rows[0].first_token_ms.has_value());
  EXPECT_EQ(rows[0].usage.output_tokens, 4u);
}

TEST_F(UsageLogTest, AFailedWriteIsOnlyLogged) {
  testing::LogCapture logs;
  log_->fail_with = "disk full";
  io_.run(log_usage(state_, entry("claude", "msg_1")));
  EXPECT_EQ(logs.count("proxy::handlers::usage_log", spdlog::level::warn, "[USG-001] 记录使用量失败: 数据库错误: disk full"),
            1);
}

TEST_F(UsageLogTest, SpawnLogUsageBuildsTheRowFromTheContext) {
  ProxyConfig off;
  off.enable_logging = false;
  state_.set_config(off);
  EXPECT_FALSE(spawn_log_usage(state_, context_, TokenUsage{}, "C", "A", 200, false));
  state_.set_config(ProxyConfig{});

  struct Case {
    const char* name;
    std::string app;
    std::optional<std::string> upstream_model;
    std::optional<std::string> multiplier;
    std::string pricing_source;
    // Expected:
    std::string pricing_model;
    std::string multiplier_out;
    std::string request_id;
  };
  const Case cases[] = {
      {"claude, request source, upstream known", "claude", "B", "2", "request", "B", "2", "session:msg_1"},
      {"claude, request source, no upstream", "claude", std::nullopt, std::nullopt, "request", "A", "1",
       "session:msg_1"},
      {"codex keyed with app and provider", "codex", "B", "1.5", "response", "C", "1.5", "session:codex:p1:msg_1"},
      {"invalid multiplier counts as 1", "claude-desktop", "B", "-3", "response", "C", "1", "session:msg_1"},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<test::FakeRequestLog>();
    fresh->pricing_source = c.pricing_source;
    state_.request_log = fresh;
    RequestContext context = context_;
    context.app_name = c.app;
    context.upstream_model = c.upstream_model;
    context.provider.meta = ProviderMeta{};
    context.provider.meta->billing_multiplier = c.multiplier;
    clock_.advance(std::chrono::microseconds(1'234'600));  // latencies are whole milliseconds, rounded down
    TokenUsage usage;
    usage.message_id = "msg_1";
    usage.output_tokens = 7;
    ASSERT_TRUE(spawn_log_usage(state_, context, usage, "C", "A", 429, true)) << c.name;
    fresh->first_write().wait();
    const auto rows = fresh->usage_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    const auto& row = rows[0];
    EXPECT_EQ(row.request_id, c.request_id) << c.name;
    EXPECT_EQ(row.pricing_model, c.pricing_model) << c.name;
    EXPECT_EQ(row.cost_multiplier, *Decimal::parse(c.multiplier_out)) << c.name;
    EXPECT_EQ(row.model, "C");
    EXPECT_EQ(row.request_model, "A");
    EXPECT_EQ(row.app_type, c.app);
    EXPECT_EQ(row.provider_id, "p1");
    EXPECT_EQ(row.session_id, "s1");
    EXPECT_EQ(row.status_code, 429);
    EXPECT_TRUE(row.is_streaming);
    EXPECT_FALSE(row.first_token_ms.has_value());
    EXPECT_EQ(row.usage.output_tokens, 7u);
    EXPECT_EQ(row.latency_ms, 1234u) << c.name;
    context_.start_time = clock_.steady_now();
  }
}

TEST_F(UsageLogTest, TheInternalWriteIsNotSwitchedOffAgain) {
  // A stream's row was decided when its collector was made; switching logging off meanwhile
  // does not lose it.
  ProxyConfig off;
  off.enable_logging = false;
  state_.set_config(off);
  io_.run(log_usage_internal(state_, entry("claude", "msg_3")));
  ASSERT_EQ(log_->usage_rows().size(), 1u);
  EXPECT_EQ(log_->usage_rows()[0].request_id, "session:msg_3");
  io_.run(log_usage(state_, entry("claude", "msg_4")));
  EXPECT_EQ(log_->usage_rows().size(), 1u);
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
