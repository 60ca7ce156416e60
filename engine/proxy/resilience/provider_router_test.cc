/*
 * Exercises provider selection, breaker creation and dropping, health rows and probe permits
 * against a test database. Tests set up rows with SQL and put breakers into a chosen state, run
 * the router's coroutines to completion through `io_`, then read the breakers and
 * `provider_health` back. The router takes its time from `clock_`, which tests advance by hand, so
 * cool-downs and timestamps are exact. Order matters: a breaker fixes its thresholds when it is
 * created, so configuration has to change before a pair's first use or be followed by `forget`.
 */
#include "engine/proxy/resilience/provider_router.h"

#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/async_mutex.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/proxy/server/server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using database::test::Table;

constexpr std::string_view kTarget = "proxy::provider_router";

class ProviderRouterTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ProviderRouterOptions options;
    options.clock = &clock_;
    router_ = std::make_unique<ProviderRouter>(db_, std::move(options));
  }

  // A provider row; `sort` present puts it in the failover queue at that position.
  void add(AppType app, std::string_view id, std::optional<int> sort, std::string_view category = "custom",
           std::string_view settings = "{}", std::string_view meta = "{}") {
    // Without `sort` the row gets a NULL sort_index and in_failover_queue 0; `sort` 0 is a real
    // position and gives 0 and 1. Arguments are pasted between single quotes, so they must contain
    // none. Braces in the JSON arguments are harmless because only the format string is parsed for
    // them.
    sql(fmt::format("INSERT INTO providers (id, app_type, name, settings_config, category, sort_index, "
                    "in_failover_queue, meta) VALUES ('{0}', '{1}', 'Name {0}', '{5}', '{2}', {3}, {4}, '{6}')",
                    id, as_str(app), category, sort ? std::to_string(*sort) : "NULL", sort ? 1 : 0, settings, meta));
  }
  // Two layers can be empty: the read itself and the optional row inside it. Either one fails the
  // test without ending it, and the blank Provider only lets the caller carry on.
  Provider provider(AppType app, std::string_view id) {
    auto read = db().get_provider_by_id(id, app);
    EXPECT_TRUE(read.has_value() && read->has_value()) << id;
    return read && *read ? **read : Provider{};
  }
  std::shared_ptr<CircuitBreaker> breaker(AppType app, std::string id) {
    return io_.run(router_->get_or_create_circuit_breaker(app, std::move(id)));
  }
  // Passes false for the probe flag, so it fits only outcomes of attempts that did not take the
  // probe slot. Probe outcomes go through `record_result` with `settle()`.
  Result<void> record(AppType app, std::string id, bool success, std::optional<std::string> error = std::nullopt) {
    return io_.run(router_->record_result(std::move(id), app, false, success, std::move(error)));
  }
  // The column order here is the order of the cells in the expected tables. A SQL NULL is expected
  // as the text "NULL", and an absent row as an empty table.
  Table health(std::string_view id) {
    return rows(fmt::format("SELECT is_healthy, consecutive_failures, last_success_at, last_failure_at, last_error, "
                            "updated_at FROM provider_health WHERE provider_id = '{}'",
                            id));
  }

  // Declared before `router_` because the router keeps a pointer to it: members are destroyed in
  // reverse order, so the clock outlives the router.
  testing::ManualClock clock_;
  testing::IoRunner io_{4};
  std::unique_ptr<ProviderRouter> router_;
};

// Chains for every combination of failover switch, current provider, queue and breaker states.
TEST_F(ProviderRouterTest, ChainsFollowTheQueueTheSwitchAndTheBreakers) {
  // Queue order is sort position, not id: b, c, a. "cur" is not queued.
  add(AppType::Claude, "a", 2);
  add(AppType::Claude, "b", 0);
  add(AppType::Claude, "c", 1);
  add(AppType::Claude, "cur", std::nullopt);
  add(AppType::Codex, "codex-official", 0, "official");
  add(AppType::Codex, "x", 1);
  add(AppType::Codex, "y", 2);
  add(AppType::Codex, "cur", std::nullopt);

  // The trailing members have defaults so that a case can stop after `chain`. An empty `chain`
  // makes the case expect `error` and one warning matching `log`.
  struct Case {
    const char* name;
    AppType app;
    bool failover;
    std::optional<std::string> current;
    std::vector<std::string> open_due;  // opened long enough ago: the next check half-opens them
    std::vector<std::string> open;      // opened just now
    std::vector<std::string> chain;     // empty: the error below
    std::string error = {};
    std::string log = {};
    std::vector<std::string> half_open_after = {};
  };
  // In the Codex case with x and y open, the official row sits in the queue too. Were it counted,
  // only 2 of 3 providers would be refused and the error would be the unconfigured one instead of
  // the all-open one.
  const std::vector<Case> cases = {
      {"failover off, no current", AppType::Claude, false, std::nullopt, {}, {}, {}, "未配置供应商",
       "[claude] [FO-005] 未配置供应商"},
      {"failover off: the current provider alone, open or not", AppType::Claude, false, "cur", {}, {"cur"}, {"cur"}},
      {"failover on: the queue in order, the current provider left out", AppType::Claude, true, "cur", {}, {},
       {"b", "c", "a"}},
      {"a queued current provider keeps its queue place", AppType::Claude, true, "a", {}, {}, {"b", "c", "a"}},
      {"an open breaker drops its provider", AppType::Claude, true, "cur", {}, {"c"}, {"b", "a"}},
      {"every breaker open", AppType::Claude, true, "cur", {}, {"a", "b", "c"}, {}, "所有供应商已熔断，无可用渠道",
       "[claude] [FO-004] 所有供应商均已熔断"},
      {"a cooled-down breaker is let back and half-opened", AppType::Claude, true, std::nullopt, {"a"}, {"b", "c"},
       {"a"}, "", "", {"a"}},
      {"official Codex current: alone", AppType::Codex, true, "codex-official", {}, {"codex-official"},
       {"codex-official"}},
      {"official Codex queued: skipped", AppType::Codex, true, "cur", {}, {}, {"x", "y"}},
      {"official Codex is not counted among the refused", AppType::Codex, true, "cur", {}, {"x", "y"}, {},
       "所有供应商已熔断，无可用渠道", "[codex] [FO-004] 所有供应商均已熔断"},
      {"empty queue", AppType::Gemini, true, std::nullopt, {}, {}, {}, "未配置供应商", "[gemini] [FO-005] 未配置供应商"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Breakers live on in the router between cases, so each case first drops its tool's breakers
    // and starts with closed ones.
    router_->forget(c.app, std::nullopt);
    // The advance between the two loops is what separates the groups. Breakers in `open_due` are
    // 3600 s into their cool-down at selection, far past Claude's 90 s, while those in `open` are
    // at 0 s and still refuse.
    for (const auto& id : c.open_due) breaker(c.app, id)->transition_to_open();
    clock_.advance(3600s);
    for (const auto& id : c.open) breaker(c.app, id)->transition_to_open();

    std::optional<Provider> current;
    if (c.current) current = provider(c.app, *c.current);
    // Capturing starts after the breakers are arranged, so the count of 1 below covers the
    // selection alone.
    testing::LogCapture logs;
    // The router receives a pointer into the local `current`. That is valid because `run` returns
    // only after the coroutine has finished.
    auto chain = io_.run(router_->select_providers_with_current(current ? &*current : nullptr, c.app, c.failover));
    if (c.chain.empty()) {
      ASSERT_FALSE(chain.has_value());
      EXPECT_EQ(chain.error().to_string(), c.error);
      EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, c.log), 1);
      continue;
    }
    ASSERT_TRUE(chain.has_value()) << chain.error().to_string();
    std::vector<std::string> ids;
    for (const auto& p : *chain) ids.push_back(p.id);
    EXPECT_EQ(ids, c.chain);
    EXPECT_EQ(chain->front(), provider(c.app, c.chain.front()));  // whole records
    // Uses the lookup that never creates, so the state seen is the one selection left behind and
    // not that of a new breaker.
    for (const auto& id : c.half_open_after) {
      EXPECT_EQ(router_->find_circuit_breaker(c.app, id)->state(), CircuitState::HalfOpen) << id;
    }
  }
}

// Official by the Codex rules, not only the seeded row: a provider bound to a managed ChatGPT
// account and one of category "official" without a key of its own. Kept alone when current;
// skipped in the queue (trying one as a fallback could only answer 401).
TEST_F(ProviderRouterTest, EveryOfficialCodexProviderBypassesTheQueue) {
  constexpr std::string_view kBound =
      R"({"authBinding": {"source": "managed_account", "authProvider": "codex_oauth", "accountId": "acc-1"}})";
  // Category "custom" and no key: only the account binding in `meta` can make this row official.
  // The next two rows share category "official" and differ only in whether the key is empty.
  add(AppType::Codex, "bound", 0, "custom", R"({"auth": {}})", kBound);
  add(AppType::Codex, "keyless", 1, "official", R"({"auth": {"OPENAI_API_KEY": ""}})");
  add(AppType::Codex, "relay", 2, "official", R"({"auth": {"OPENAI_API_KEY": "sk-relay"}})");
  add(AppType::Codex, "third", 3);

  // A failed selection gives an empty list, which matches none of the expected chains and so still
  // fails the comparison.
  auto chain_of = [&](std::optional<std::string> current_id) {
    std::optional<Provider> current;
    if (current_id) current = provider(AppType::Codex, *current_id);
    auto chain = io_.run(router_->select_providers_with_current(current ? &*current : nullptr, AppType::Codex, true));
    std::vector<std::string> ids;
    if (chain) {
      for (const auto& p : *chain) ids.push_back(p.id);
    }
    return ids;
  };
  EXPECT_EQ(chain_of("bound"), std::vector<std::string>{"bound"});
  EXPECT_EQ(chain_of("keyless"), std::vector<std::string>{"keyless"});
  // A key of its own makes an "official" row a relay like any other: the queue applies.
  EXPECT_EQ(chain_of("relay"), (std::vector<std::string>{"relay", "third"}));
  // "bound" and "keyless" hold queue positions 0 and 1, yet the chain begins at "relay" in
  // position 2.
  EXPECT_EQ(chain_of("third"), (std::vector<std::string>{"relay", "third"}));
  // No breaker exists for either official provider, neither from being the current one nor from
  // being skipped in the queue: both paths decide before a breaker is looked up.
  EXPECT_EQ(router_->find_circuit_breaker(AppType::Codex, "bound"), nullptr);
  EXPECT_EQ(router_->find_circuit_breaker(AppType::Codex, "keyless"), nullptr);
}

// A failed read has to stay distinguishable from an empty queue, which would give the unconfigured
// error. `provider_health` is dropped ahead of `providers` because it refers to that table by
// foreign key.
TEST_F(ProviderRouterTest, AnUnreadableQueueIsReturned) {
  sql("DROP TABLE provider_health; DROP TABLE provider_endpoints; DROP TABLE providers");
  auto chain = io_.run(router_->select_providers_with_current(nullptr, AppType::Claude, true));
  ASSERT_FALSE(chain.has_value());
  EXPECT_TRUE(chain.error().is<AppError::Database>()) << chain.error().to_string();
}

TEST_F(ProviderRouterTest, BreakersTakeTheToolsThresholdsOrTheFallbacks) {
  // All five values differ from the fallbacks 4/2/60/0.6/10, so a threshold that was not read
  // would show. The Claude breaker below keeps 8/3/90/0.7/15, which shows that the rows are per
  // tool.
  sql("UPDATE proxy_config SET circuit_failure_threshold = 7, circuit_success_threshold = 5, "
      "circuit_timeout_seconds = 11, circuit_error_rate_threshold = 0.25, circuit_min_requests = 3 "
      "WHERE app_type = 'codex'");
  const auto codex = breaker(AppType::Codex, "p");
  EXPECT_EQ(codex->config(), (CircuitBreakerConfig{7, 5, 11, 0.25, 3}));
  EXPECT_EQ(codex->label(), "codex:p");
  EXPECT_EQ(breaker(AppType::Claude, "p")->config(), (CircuitBreakerConfig{8, 3, 90, 0.7, 15}));

  // A changed configuration reaches an existing pair only through `forget`.
  sql("UPDATE proxy_config SET circuit_failure_threshold = 2 WHERE app_type = 'codex'");
  EXPECT_EQ(breaker(AppType::Codex, "p"), codex);
  // Opened first so that the Closed state below proves a new breaker and not merely an untouched
  // one. `codex` still owns the old breaker, so its address cannot be reused and the pointer
  // comparison is meaningful.
  codex->transition_to_open();
  router_->forget(AppType::Codex, "p");
  const auto fresh = breaker(AppType::Codex, "p");
  EXPECT_NE(fresh, codex);
  EXPECT_EQ(fresh->state(), CircuitState::Closed);
  EXPECT_EQ(fresh->config().failure_threshold, 2u);

  // Renaming the table makes the configuration read fail while the database stays open. Gemini has
  // no breaker yet in this test, so the fallbacks are taken at creation.
  sql("ALTER TABLE proxy_config RENAME TO proxy_config_away");
  EXPECT_EQ(breaker(AppType::Gemini, "p")->config(), (CircuitBreakerConfig{4, 2, 60, 0.6, 10}));
}

TEST_F(ProviderRouterTest, ConcurrentFirstRequestsShareOneBreaker) {
  // Every round uses a new id, because only the first use of a pair can race. Eight coroutines
  // start on four threads before any result is collected.
  for (int round = 0; round < 10; ++round) {
    const std::string id = fmt::format("p{}", round);
    std::vector<std::future<std::shared_ptr<CircuitBreaker>>> started;
    for (int i = 0; i < 8; ++i) {
      started.push_back(asio::co_spawn(io_.context(), router_->get_or_create_circuit_breaker(AppType::Claude, id),
                                       asio::use_future));
    }
    std::set<CircuitBreaker*> seen;
    // The first `get` waits for the future and the second takes the raw address. Keeping bare
    // addresses is enough, since the map owns the breaker they should all name.
    for (auto& f : started) seen.insert(f.get().get());
    EXPECT_EQ(seen.size(), 1u) << id;
    EXPECT_EQ(router_->find_circuit_breaker(AppType::Claude, id).get(), *seen.begin());
  }
  EXPECT_EQ(router_->circuit_breaker_count(), 10u);
}

TEST_F(ProviderRouterTest, ForgetDropsOnePairOrEveryBreakerOfTheTool) {
  for (auto [app, id] : std::vector<std::pair<AppType, std::string>>{
           {AppType::Claude, "a"}, {AppType::Claude, "b"}, {AppType::ClaudeDesktop, "a"}, {AppType::Codex, "a"}}) {
    breaker(app, id);
  }
  // Matching includes the colon: "claude:" is a prefix of "claude:a" but not of
  // "claude-desktop:a", which therefore survives.
  router_->forget(AppType::Claude, std::nullopt);
  EXPECT_EQ(router_->find_circuit_breaker(AppType::Claude, "a"), nullptr);
  EXPECT_EQ(router_->find_circuit_breaker(AppType::Claude, "b"), nullptr);
  EXPECT_NE(router_->find_circuit_breaker(AppType::ClaudeDesktop, "a"), nullptr);
  // Forgetting a pair that has no breaker changes nothing, not even for the same tool. Of the four
  // breakers, two went with Claude and one goes with the next call, leaving the Claude Desktop
  // one.
  router_->forget(AppType::Codex, "b");
  EXPECT_NE(router_->find_circuit_breaker(AppType::Codex, "a"), nullptr);
  router_->forget(AppType::Codex, "a");
  EXPECT_EQ(router_->circuit_breaker_count(), 1u);

  // The server's forget reaches its own router.
  ProxyServer server(ProxyConfig{}, db_, nullptr);
  const auto& state = server.state();
  io_.run(state.provider_router->get_or_create_circuit_breaker(AppType::Gemini, "g"));
  io_.run(state.provider_router->get_or_create_circuit_breaker(AppType::Gemini, "h"));
  server.forget_circuit_breakers(AppType::Gemini, std::string("g"));
  EXPECT_EQ(state.provider_router->circuit_breaker_count(), 1u);
  server.forget_circuit_breakers(AppType::Gemini, std::nullopt);
  EXPECT_EQ(state.provider_router->circuit_breaker_count(), 0u);
}

// Rows written for each outcome, from a stored row (or none) and the tool's threshold.
TEST_F(ProviderRouterTest, HealthRowsFollowEachOutcome) {
  // The health row has a foreign key to the provider, so without this row each write would be
  // refused.
  add(AppType::Claude, "p", 0);
  struct Case {
    const char* name;
    std::optional<int> threshold;  // none: the configuration cannot be read
    std::string stored;            // the stored row's values, or none
    bool success;
    std::optional<std::string> error;
    Table row;
  };
  // The manual clock's starting time. This test never advances it, so every fresh timestamp equals
  // this text, while 'S0', 'F0' and 'U0' mark values that were stored beforehand.
  const std::string now = "2024-01-01T00:00:00+00:00";
  // The count is raised before it is compared: 7 stored becomes 8, which is not below 8, so the
  // row turns unhealthy, while 1 becomes 2, below 3, and stays healthy. With the fallback of 5, a
  // stored 4 becomes 5 and is unhealthy, and 3 becomes 4 and is healthy.
  const std::vector<Case> cases = {
      {"first failure", 8, "", false, "boom", {{"1", "1", "NULL", now, "boom", now}}},
      {"failure after 7 stored with threshold 8", 8, "1, 7, 'S0', 'F0', 'old'", false, "HTTP 500",
       {{"0", "8", "S0", now, "HTTP 500", now}}},
      {"one below the threshold stays healthy", 3, "1, 1, NULL, NULL, NULL", false, std::nullopt,
       {{"1", "2", "NULL", now, "NULL", now}}},
      {"unreadable configuration: threshold 5", std::nullopt, "1, 4, 'S0', NULL, NULL", false, "e",
       {{"0", "5", "S0", now, "e", now}}},
      {"unreadable configuration: 4 stays healthy", std::nullopt, "1, 3, NULL, NULL, NULL", false, "e",
       {{"1", "4", "NULL", now, "e", now}}},
      {"success after failures keeps the last failure time", 8, "0, 9, 'S0', 'F0', 'boom'", true, std::nullopt,
       {{"1", "0", now, "F0", "NULL", now}}},
      {"unreadable stored count counts as 0", 8, "1, 'many', NULL, NULL, NULL", false, "e",
       {{"1", "1", "NULL", now, "e", now}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM provider_health");
    if (!c.stored.empty()) {
      sql(fmt::format("INSERT INTO provider_health VALUES ('p', 'claude', {}, 'U0')", c.stored));
    }
    // The breaker made in the first case keeps its threshold of 8 throughout. The row does not use
    // it: with the table away, a count of 5 is already unhealthy.
    if (c.threshold) {
      sql(fmt::format("UPDATE proxy_config SET circuit_failure_threshold = {} WHERE app_type = 'claude'",
                      *c.threshold));
    } else {
      sql("ALTER TABLE proxy_config RENAME TO proxy_config_away");
    }
    ASSERT_TRUE(record(AppType::Claude, "p", c.success, c.error).has_value());
    EXPECT_EQ(health("p"), c.row);
    // Has to be undone before the next case, whose UPDATE needs the table under its own name.
    if (!c.threshold) sql("ALTER TABLE proxy_config_away RENAME TO proxy_config");
  }
}

TEST_F(ProviderRouterTest, ARunOfOutcomesUpdatesBreakerAndRowTogether) {
  add(AppType::Codex, "p", 0);  // codex: 4 failures open the breaker and mark the row unhealthy
  for (int i = 1; i <= 4; ++i) {
    // One second before each failure puts the fourth at 00:00:04, the time expected in the row.
    clock_.advance(1s);
    ASSERT_TRUE(record(AppType::Codex, "p", false, "HTTP 502").has_value());
  }
  const auto b = router_->find_circuit_breaker(AppType::Codex, "p");
  EXPECT_EQ(b->state(), CircuitState::Open);
  EXPECT_EQ(health("p"), (Table{{"0", "4", "NULL", "2024-01-01T00:00:04+00:00", "HTTP 502",
                                 "2024-01-01T00:00:04+00:00"}}));

  // Ends the cool-down, so the next admission half-opens the breaker and takes the probe slot. The
  // clock now reads 00:01:04, which becomes the success time, while the failure time stays
  // 00:00:04.
  clock_.advance(60s);
  ProviderPermit probe = io_.run(router_->allow_provider_request(AppType::Codex, "p"));
  ASSERT_TRUE(probe.used_half_open_permit);
  ASSERT_TRUE(io_.run(router_->record_result("p", AppType::Codex, probe.settle(), true, std::nullopt)).has_value());
  EXPECT_EQ(b->probes_in_flight(), 0u);
  EXPECT_EQ(health("p"), (Table{{"1", "0", "2024-01-01T00:01:04+00:00", "2024-01-01T00:00:04+00:00", "NULL",
                                 "2024-01-01T00:01:04+00:00"}}));
}

TEST_F(ProviderRouterTest, AFailedHealthWriteIsReportedAndTheBreakerStillCounts) {
  // No provider row: the foreign key refuses the health row.
  auto r = record(AppType::Gemini, "ghost", false, "HTTP 500");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "数据库错误: FOREIGN KEY constraint failed");
  EXPECT_EQ(router_->find_circuit_breaker(AppType::Gemini, "ghost")->failed_requests(), 1u);
}

// A probe admission that ends without a recorded outcome frees the slot: dropped, cancelled, or
// settled into a recorded outcome.
TEST_F(ProviderRouterTest, PermitsFreeTheirProbeSlot) {
  add(AppType::Gemini, "g", 0);
  const auto b = breaker(AppType::Gemini, "g");
  // Despite its name this leaves the breaker open with its cool-down elapsed; the next admission
  // is what half-opens it.
  auto half_open = [&] {
    b->transition_to_open();
    clock_.advance(60s);
  };
  auto admit = [&] { return io_.run(router_->allow_provider_request(AppType::Gemini, "g")); };

  half_open();
  {
    ProviderPermit probe = admit();
    ASSERT_TRUE(probe.used_half_open_permit);
    EXPECT_EQ(probe.breaker, b);
    // The single slot is taken, so a second admission is refused and carries no breaker;
    // destroying it must not free the slot held by the first.
    ProviderPermit refused = admit();
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.breaker, nullptr);
    // The move hands the slot over without releasing it, hence 1 in flight here. At the end of the
    // scope only `moved` releases, and the emptied `probe` does nothing.
    ProviderPermit moved = std::move(probe);
    EXPECT_EQ(b->probes_in_flight(), 1u);
  }
  EXPECT_EQ(b->probes_in_flight(), 0u);

  // A task cancelled while it holds the probe.
  AsyncEvent never;
  std::promise<void> admitted;
  // Captures nothing: the arguments live in the coroutine frame, and the two references name
  // objects that outlast it because `done.get()` waits for the task.
  auto holder = [](ProviderRouter& router, AsyncEvent never, std::promise<void>& admitted) -> asio::awaitable<void> {
    ProviderPermit permit = co_await router.allow_provider_request(AppType::Gemini, "g");
    admitted.set_value();
    co_await never.wait();
  };
  // One thread: the holder is waiting (its cancellation slot connected) before the signal runs.
  testing::IoRunner one(1);
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(one.context(), holder(*router_, never, admitted),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Waits until the permit is really held. No new cool-down is needed, because the dropped probe
  // left the breaker half-open with a free slot.
  admitted.get_future().get();
  EXPECT_EQ(b->probes_in_flight(), 1u);
  // Emitted on the runner's own thread because a cancellation signal must not be used concurrently
  // with the task it cancels.
  asio::post(one.context(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The cancelled wait ends the coroutine with an exception, which destroys the permit on the way
  // out; the future then rethrows it here.
  EXPECT_THROW(done.get(), boost::system::system_error);
  EXPECT_EQ(b->probes_in_flight(), 0u);

  // Settled and recorded as a failure: the breaker reopens, the slot is free, no double release.
  ProviderPermit probe = admit();
  ASSERT_TRUE(probe.used_half_open_permit);
  ASSERT_TRUE(io_.run(router_->record_result("g", AppType::Gemini, probe.settle(), false, "e")).has_value());
  EXPECT_EQ(b->state(), CircuitState::Open);
  half_open();
  ProviderPermit next = admit();
  ASSERT_TRUE(next.used_half_open_permit);
  { ProviderPermit dropped = std::move(probe); }  // the settled permit frees nothing
  // The one slot in flight belongs to `next`. Had the settled permit released again, this would
  // read 0 and a second probe could get in.
  EXPECT_EQ(b->probes_in_flight(), 1u);
}

}  // namespace
}  // namespace vevodaz::proxy
