// The tools' configuration snapshots: each source retires the kept snapshot, the per-request
// writes do not, failed reads are never kept, a request after the first reads from memory, and a
// proxied request after a change goes where the change says.
#include "engine/proxy/tool_snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/config_generation.h"
#include "engine/core/work_counters.h"
#include "engine/mode/current.h"
#include "engine/mode/state.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/route_test_support.h"
#include "engine/proxy/http_message.h"
#include "engine/settings/accessors.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"

namespace vevodaz::proxy {
namespace {

using testing::FakeHttpServer;

// Claude Code as the mode controller records it: in proxy mode through `route` (stacked or not),
// or direct when there is no route.
void save_mode(std::optional<std::string> route, bool stack = false) {
  // The document starts empty on each call, so a stack enabled by an earlier call is not carried
  // into this one.
  mode::LiveState doc;
  mode::AppLiveState& claude = doc.apps["claude"];
  claude.mode = route ? mode::Mode::Proxy : mode::Mode::Direct;
  claude.proxy_route = route;
  // `stack` counts only together with a route, and the route is then the stack's single member.
  if (route && stack) {
    claude.stack.enabled = true;
    claude.stack.members = {*route};
  }
  auto saved = mode::state::save(mode::state::engine_dir(), doc);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
}

// Gives each test a ToolSnapshots over the test database with no Claude provider selected, so a
// test chooses its own current provider and decides when a snapshot is read.
class ToolSnapshotTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::nullopt).has_value());
    snapshots_ = std::make_shared<ToolSnapshots>(db_);
  }

  void add(std::string_view id, std::optional<int> queue_position) {
    // The position fills two columns: add("b", 0) stores sort_index 0 and in_failover_queue 1,
    // while no position stores NULL and 0. The doubled braces reach SQL as an empty JSON object.
    sql(fmt::format("INSERT INTO providers (id, app_type, name, settings_config, category, sort_index, "
                    "in_failover_queue) VALUES ('{0}', 'claude', 'Name {0}', '{{}}', 'custom', {1}, {2})",
                    id, queue_position ? std::to_string(*queue_position) : "NULL", queue_position ? 1 : 0));
  }

  // A snapshot read now and kept.
  std::shared_ptr<const ToolSnapshot> kept() {
    auto read = snapshots_->load(AppType::Claude);
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a successful read.
    EXPECT_TRUE(read.has_value()) << read.error().to_string();
    if (!read) return nullptr;
    EXPECT_TRUE((*read)->complete);
    // Compares pointers: the slot must hold the very object load returned, not an equal one.
    EXPECT_EQ(snapshots_->current(AppType::Claude), *read);
    return *read;
  }

  std::shared_ptr<ToolSnapshots> snapshots_;
};

std::string current_id(const ToolSnapshot& s) { return s.current ? s.current->id : "<none>"; }

// The cases run in order on one database and one settings file, and each builds on what the
// earlier ones left. Failover, for instance, is turned on by the third case and stays on, so the
// later stack checks really read the stack mode.
TEST_F(ToolSnapshotTest, EverySourceRetiresTheKeptSnapshot) {
  add("a", std::nullopt);
  add("b", 0);
  add("c", 1);
  ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::string("a")).has_value());

  // `change` runs between two kept() calls: the first snapshot must stop being current because of
  // it, and `check` looks at the second.
  struct Case {
    std::string_view source;
    std::function<void()> change;
    std::function<void(const ToolSnapshot&)> check;
  };
  const std::vector<Case> cases = {
      {"the settings file (a provider switch)",
       [] { ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::string("b")).has_value()); },
       [](const ToolSnapshot& s) { EXPECT_EQ(current_id(s), "b"); }},
      {"a provider row", [&] { sql("UPDATE providers SET name = 'Renamed' WHERE id = 'b'"); },
       [](const ToolSnapshot& s) { EXPECT_EQ(s.current->name, "Renamed"); }},
      {"the proxy configuration row",
       [&] { sql("UPDATE proxy_config SET auto_failover_enabled = 1, max_retries = 7 WHERE app_type = 'claude'"); },
       [](const ToolSnapshot& s) {
         EXPECT_TRUE(s.config.auto_failover_enabled);
         EXPECT_EQ(s.config.max_retries, 7u);
         ASSERT_TRUE(s.failover_queue.has_value() && s.failover_queue->has_value());
         // Only b (position 0) and c (position 1) were added to the queue; a has no position, so
         // two entries come back with b in front.
         ASSERT_EQ((*s.failover_queue)->size(), 2u);
         EXPECT_EQ((*s.failover_queue)->front().id, "b");
       }},
      {"the failover queue", [&] { sql("UPDATE providers SET in_failover_queue = 0 WHERE id = 'b'"); },
       [](const ToolSnapshot& s) {
         ASSERT_TRUE(s.failover_queue.has_value() && s.failover_queue->has_value());
         ASSERT_EQ((*s.failover_queue)->size(), 1u);
         EXPECT_EQ((*s.failover_queue)->front().id, "c");
       }},
      {"a feature record",
       [&] { ASSERT_TRUE(db().set_setting("optimizer_config", R"({"enabled":true})").has_value()); },
       [](const ToolSnapshot& s) { EXPECT_TRUE(s.optimizer.enabled); }},
      {"entering proxy mode", [] { save_mode("c"); },
       [](const ToolSnapshot& s) {
         // The route wins over the provider chosen in the settings, which is still b from the
         // first case.
         EXPECT_EQ(current_id(s), "c");
         EXPECT_FALSE(s.stack_mode);
       }},
      {"the stack turned on", [] { save_mode("c", true); },
       [](const ToolSnapshot& s) { EXPECT_TRUE(s.stack_mode); }},
      {"leaving proxy mode", [] { save_mode(std::nullopt); },
       [](const ToolSnapshot& s) {
         // With no route left, the choice falls back to the settings, where b is still selected.
         EXPECT_EQ(current_id(s), "b");
         EXPECT_FALSE(s.stack_mode);
       }},
      // A damaged file found by any reader is set aside, and the tool reads as direct from then on.
      {"a damaged live-state file set aside",
       [&] {
         // Saving the mode moves the generation by itself, so a snapshot is read and kept again
         // before the file is damaged. The retirement checked after this change can then come only
         // from setting the file aside.
         save_mode("c");
         ASSERT_EQ(current_id(*kept()), "c");
         home_.write(".vantrel/vevodaz/live-state.json", "{\"apps\": [");
         // This read is what finds the damage. The text was written straight to the file, past the
         // state module's own save, so nothing had noticed it until here.
         EXPECT_FALSE(mode::current::mode_state(AppType::Claude).is_proxy());
       },
       [](const ToolSnapshot& s) { EXPECT_EQ(current_id(s), "b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto before = kept();
    ASSERT_TRUE(before);
    c.change();
    // Checked before anything is read again, so it shows that the change alone retired the
    // snapshot.
    EXPECT_EQ(snapshots_->current(AppType::Claude), nullptr) << "the kept snapshot still counts as current";
    auto after = kept();
    ASSERT_TRUE(after);
    c.check(*after);
  }
}

TEST_F(ToolSnapshotTest, WritesThatEveryRequestMakesLeaveTheSnapshotCurrent) {
  add("a", 0);
  ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::string("a")).has_value());
  auto before = kept();
  // Provider health and request logs are not among the things a snapshot is read from, so writing
  // them must not move the generation. If it did, each proxied request would retire the snapshot
  // for the next one.
  sql("INSERT OR REPLACE INTO provider_health (provider_id, app_type, is_healthy, consecutive_failures, "
      "updated_at) VALUES ('a', 'claude', 1, 0, '2026-01-01T00:00:00Z')");
  sql("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at) VALUES ('r1', 'a', 'claude', 'm', 5, 200, 1)");
  // Another tool's snapshot read meanwhile changes nothing either.
  ASSERT_TRUE(snapshots_->load(AppType::Codex).has_value());
  // The same pointer as before means the snapshot was neither retired nor read again.
  EXPECT_EQ(snapshots_->current(AppType::Claude), before);
}

// Walks through three kinds of failure: a bad feature record and an unreadable live-state file
// still yield an incomplete snapshot, while a missing proxy configuration table yields an error.
// In none of them may current return anything afterwards.
TEST_F(ToolSnapshotTest, AFailedReadServesItsRequestAndIsNeverKept) {
  add("a", std::nullopt);
  ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::string("a")).has_value());
  // A good record with the filter on has to be read first. It becomes the process-wide last good
  // record, and being on it can be told apart from the later record that turns the filter off.
  ASSERT_TRUE(db().set_setting("privacy_filter_config", R"({"enabled":true,"filterToolResults":true})").has_value());
  ASSERT_TRUE(kept()->privacy.enabled);

  // A feature record that cannot be read: the last good one stands in, for this read only.
  ASSERT_TRUE(db().set_setting("privacy_filter_config", "not json").has_value());
  auto broken = snapshots_->load(AppType::Claude);
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE((*broken)->complete);
  EXPECT_TRUE((*broken)->privacy.enabled);
  // The setting's write retired the earlier snapshot and the incomplete one was not stored, so the
  // tool has nothing current.
  EXPECT_EQ(snapshots_->current(AppType::Claude), nullptr);
  ASSERT_TRUE(db().set_setting("privacy_filter_config", R"({"enabled":false})").has_value());
  // The last good record covers failed reads only: a readable record that turns the filter off
  // takes effect at once.
  EXPECT_FALSE(kept()->privacy.enabled);

  // A live-state file that cannot be read (a folder in its place): direct, for this read only.
  save_mode("a");
  kept();
  const auto file = mode::state::engine_dir() / mode::state::kFileName;
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  // Without this the snapshot kept above would still match the generation, and the check for null
  // below would fail.
  config_generation::advance();  // what the one who broke the file never announces
  auto unreadable = snapshots_->load(AppType::Claude);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_FALSE((*unreadable)->complete);
  EXPECT_EQ(snapshots_->current(AppType::Claude), nullptr);
  // The folder has to go before the next kept(), which expects a complete read.
  std::filesystem::remove(file);

  // The proxy configuration unreadable: the read fails, and a table dropped retires what was kept.
  kept();
  sql("DROP TABLE proxy_config");
  // Asked before the next load, so it is the dropped table that retires the snapshot and not the
  // failed read.
  EXPECT_EQ(snapshots_->current(AppType::Claude), nullptr);
  auto failed = snapshots_->load(AppType::Claude);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(snapshots_->current(AppType::Claude), nullptr);
}

// ---- a request's configuration ----

class RequestConfigurationTest : public database::test::DaoTest {
 protected:
  // Both providers are in the failover queue, a at 0 and b at 1, and a is also the current
  // provider. The same rows therefore give the chain "a" with failover off and "a, b" with it on.
  void SetUp() override {
    DaoTest::SetUp();
    state_ = ProxyState::create(ProxyConfig{}, db_, nullptr);
    for (auto [id, position] : {std::pair{"a", 0}, std::pair{"b", 1}}) {
      sql(fmt::format("INSERT INTO providers (id, app_type, name, settings_config, category, sort_index, "
                      "in_failover_queue) VALUES ('{0}', 'claude', 'Name {0}', '{{}}', 'custom', {1}, 1)",
                      id, position));
    }
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::string("a")).has_value());
  }

  std::expected<RequestContext, ProxyError> build() {
    const boost::json::value body = boost::json::object{{"model", "m"}};
    const HeaderMap headers;
    // run hands back the finished result, so the local body and headers outlive the coroutine that
    // uses them.
    return io_.run(RequestContext::create(state_, body, headers, AppType::Claude, "Claude", "claude", std::nullopt));
  }

  // The work of `n` requests' contexts.
  work_counters::Counts work_of(int n) {
    // Taking the difference of two counter snapshots leaves out work done before the call, such as
    // the fixture's own SQL.
    const auto before = work_counters::snapshot();
    for (int i = 0; i < n; ++i) {
      auto built = build();
      EXPECT_TRUE(built.has_value()) << built.error().to_string();
    }
    return work_counters::snapshot() - before;
  }

  testing::IoRunner io_{2};
  ProxyState state_;
};

// Each case changes the configuration, lets one request pay for the read, checks the provider
// chain and then counts the work of fifty more. Changes add up: the last case still has failover
// on.
TEST_F(RequestConfigurationTest, AfterTheFirstRequestTheConfigurationComesFromMemory) {
  struct Case {
    std::string_view setup;
    std::string change;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"failover off: the current provider", "", {"a"}},
      {"failover on: the queue, breakers consulted", "UPDATE proxy_config SET auto_failover_enabled = 1",
       {"a", "b"}},
      {"the queue reordered", "UPDATE providers SET sort_index = 5 WHERE id = 'a'", {"b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    // The first case has no change to make: nothing has been kept yet, so its first request has to
    // read anyway.
    if (!c.change.empty()) sql(c.change);
    // The first request after a change reads once, on the blocking pool.
    const auto first = work_of(1);
    EXPECT_EQ(first.blocking_trips, 1u);
    // Only a lower bound, because the number of steps varies with the configuration: the queue is
    // read only while failover is on.
    EXPECT_GT(first.sqlite_steps, 0u);
    // The snapshot is already kept by now, so the chain compared here is one built from memory.
    auto built = build();
    ASSERT_TRUE(built.has_value());
    std::vector<std::string> ids;
    for (const auto& p : built->providers) ids.push_back(p.id);
    EXPECT_EQ(ids, c.chain);
    // Every later one reads memory.
    const auto later = work_of(50);
    EXPECT_EQ(later.blocking_trips, 0u);
    EXPECT_EQ(later.sqlite_steps, 0u);
  }
}

// ---- through the server ----

constexpr std::string_view kRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";

std::string anthropic_answer(std::string_view who) {
  // The doubled braces are format escapes for single ones. `who` becomes the text of the first
  // content block, which is where who_answers looks for it.
  return fmt::format(R"({{"id":"msg_1","type":"message","role":"assistant","content":[{{"type":"text","text":"{}"}}],)"
                     R"("model":"claude-sonnet-4","stop_reason":"end_turn","stop_sequence":null,)"
                     R"("usage":{{"input_tokens":3,"output_tokens":1}}}})",
                     who);
}

class SnapshotRouteTest : public handlers::test::ProxiedRouteTest {
 protected:
  void SetUp() override {
    ProxiedRouteTest::SetUp();
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::nullopt).has_value());
  }

  // Which upstream answered one Messages request ("a", "b", or the status when none did).
  std::string who_answers(std::uint16_t port) {
    auto answer = exchange(port, "POST", "/v1/messages", kRequest,
                           "x-api-key: PROXY_MANAGED\r\nanthropic-version: 2023-06-01\r\n");
    // A failure is returned as text such as "status 503", so a mismatch in a test shows what the
    // proxy replied.
    if (answer.result_int() != 200) return fmt::format("status {}", answer.result_int());
    auto body = js(answer.body());
    return std::string(body.at("content").at(0).at("text").as_string());
  }

  void add_claude(std::string_view id, const FakeHttpServer& upstream, std::optional<std::uint64_t> queue) {
    // The provider's base URL points at its own fake server, so the text of an answer tells which
    // provider the proxy chose.
    add_provider(AppType::Claude, id,
                 boost::json::object{{"env", boost::json::object{{"ANTHROPIC_BASE_URL", upstream.base_url()},
                                                                 {"ANTHROPIC_AUTH_TOKEN", fmt::format("sk-{}", id)}}}},
                 queue);
  }
};

// One server runs through all the steps, so each change has to reach a proxy that already holds a
// kept snapshot. The steps build on each other, and the expected answers depend on their order.
TEST_F(SnapshotRouteTest, TheRequestAfterAChangeGoesWhereTheChangeSays) {
  auto answering = [](std::string who, int status = 200) {
    // Captures by value, since the returned handler is called long after `who` and `status` have
    // gone out of scope.
    return [who, status](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{status, {{"Content-Type", "application/json"}},
                                      status == 200 ? anthropic_answer(who) : std::string(R"({"error":"down"})")};
    };
  };
  FakeHttpServer upstream_a(answering("a"));
  FakeHttpServer upstream_b(answering("b"));
  // c fails every request and stands first in the queue at 0, so an answer while it is queued
  // proves that the proxy moved on to the next provider.
  FakeHttpServer upstream_c(answering("c", 503));
  add_claude("a", upstream_a, 1);
  add_claude("b", upstream_b, 2);
  add_claude("c", upstream_c, 0);
  ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::string("a")).has_value());
  const std::uint16_t port = start();

  struct Step {
    std::string_view change;
    std::function<void()> apply;
    std::string answered_by;
  };
  // With failover on, the queue decides and not the route: c (0) fails and a (1) answers before b
  // (2), although the route is b. Once c is out and b is at 0, b comes before a. Aggregation mode
  // then goes to its route a even though b leads the queue.
  const std::vector<Step> steps = {
      {"the current provider", [] {}, "a"},
      {"a provider switch",
       [] { ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::string("b")).has_value()); }, "b"},
      {"entering proxy mode routed to a", [] { save_mode("a"); }, "a"},
      {"the route moved by a failover record", [] { save_mode("b"); }, "b"},
      // Failover on: the queue's first (c) fails, the next in the queue (a) answers.
      {"failover turned on",
       [&] { sql("UPDATE proxy_config SET auto_failover_enabled = 1 WHERE app_type = 'claude'"); }, "a"},
      {"c taken out of the queue, b put first",
       [&] { sql("UPDATE providers SET in_failover_queue = 0 WHERE id = 'c'; "
                 "UPDATE providers SET sort_index = 0 WHERE id = 'b'"); },
       "b"},
      {"aggregation mode: the route alone", [] { save_mode("a", true); }, "a"},
      {"leaving proxy mode, failover off",
       [&] {
         // Without a route or failover the settings decide again, and they still name b from the
         // provider switch.
         save_mode(std::nullopt);
         sql("UPDATE proxy_config SET auto_failover_enabled = 0 WHERE app_type = 'claude'");
       },
       "b"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    EXPECT_EQ(who_answers(port), step.answered_by);
    // The first request after a change reads the new snapshot; this one can be served from the
    // kept copy and must go to the same place.
    EXPECT_EQ(who_answers(port), step.answered_by) << "a second request";
  }
}

}  // namespace
}  // namespace vevodaz::proxy
