/*
 * Runs the provider failover loop with scripted attempts over a test database and checks what each
 * request leaves behind: the outcome, the status counters, health rows, circuit breakers, routes
 * and emitted events. The fixture holds the shared proxy state and a set of replaceable seams. A
 * test changes the settings or seams, queues answers per provider id, builds a forwarder from them
 * and then sends a provider chain through it. Background work is waited for before results are
 * read, because health rows and route switches may land after the answer. One test swaps the
 * script for real attempts against loopback servers, and the tests after it check error
 * categories, the connection guard, the interim seams and the adapter families without the
 * fixture.
 */
#include "engine/proxy/forwarder/forwarder.h"

#include <deque>
#include <future>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "engine/proxy/forwarder/diagnostics.h"
#include "engine/proxy/resilience/failover_switch.h"
#include "engine/proxy/resilience/provider_router.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using database::test::Table;
using namespace std::chrono_literals;

// Log target that the captured lines are counted under; a line with the right text logged under
// another target does not match.
constexpr std::string_view kTarget = "proxy::forwarder";

// An Anthropic key provider family: enough of an adapter for the loop, which reads only the name
// and the provider type.
class TestAdapter final : public ProviderAdapter {
 public:
  explicit TestAdapter(std::string_view name = "Claude") : name_(name) {}
  std::string_view name() const override { return name_; }
  // Script::attempt does not use the adapter, so tests with scripted attempts open no connection
  // to this address.
  std::expected<std::string, ProxyError> extract_base_url(const Provider& provider) const override {
    return std::string("http://127.0.0.1:9");
  }
  std::optional<AuthInfo> extract_auth(const Provider&) const override {
    return AuthInfo{"sk-test", std::nullopt, AuthStrategy::Anthropic};
  }
  std::string build_url(std::string_view base, std::string_view endpoint) const override {
    return std::string(base) + std::string(endpoint);
  }
  std::expected<AuthHeaders, ProxyError> get_auth_headers(const AuthInfo& auth) const override {
    return AuthHeaders{{"x-api-key", auth.api_key}};
  }
  // The adapter named "Claude" reports a provider type and the other names report none, which lets
  // one class stand for all three families in SetUp.
  std::optional<ClaudeProviderType> provider_type(const Provider&) const override {
    if (name_ != "Claude") return std::nullopt;
    return ClaudeProviderType::Claude;
  }

 private:
  std::string name_;
};

// One scripted answer of an attempt: a success (no error) or the error.
struct Answer {
  std::optional<ProxyError> error;
  // Codex route that the attempt reports back through its out parameter. The Codex repairs depend
  // on it, so tests of those repairs set it on failures too.
  CodexRoute route = CodexRoute::NotApplicable;
};
Answer ok() { return {}; }
Answer fail(ProxyError e, CodexRoute route = CodexRoute::NotApplicable) { return {std::move(e), route}; }

// The attempts, scripted per provider id; records every call with the body it was given.
class Script {
 public:
  // Appends to the queue of the provider instead of replacing it: on("a", {x}) followed by on("a",
  // {y}) answers x, then y. Unused answers stay queued until reset().
  void on(const std::string& provider_id, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    for (auto& a : answers) answers_[provider_id].push_back(std::move(a));
  }
  // Returns a copy made under the lock, since attempts can run on the runner's threads while the
  // test thread reads.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<json::value> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // Clears answers and records but keeps the forwarder pointer, so a test can reset the script
  // before or after it builds the next forwarder.
  void reset() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    calls_.clear();
    bodies_.clear();
  }
  // Not owned. The fixture's forwarder() points it at the newest forwarder it built, and that one
  // must stay alive while attempts run. An attempt made for another forwarder still reports its
  // model here.
  RequestForwarder* forwarder = nullptr;

  // Takes the next queued answer of the provider and turns it into a result. The body has no
  // co_await, so the mutex is not held across a suspension, and the inner block releases it before
  // the forwarder is called.
  asio::awaitable<std::expected<AttemptOutput, ProxyError>> attempt(const AttemptContext& context,
                                                                    const json::value& body, CodexRoute& route) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the queue is looked up, so a call to a provider without a script also
      // shows up in calls() and makes a comparison with the expected order fail.
      calls_.push_back(context.provider->id);
      bodies_.push_back(body);
      auto& queue = answers_[context.provider->id];
      if (queue.empty()) {
        // An internal error is not retryable, so an unscripted call ends the request at this
        // provider instead of moving on and hiding the mistake behind a later success.
        answer = fail(ProxyError::internal("unscripted attempt"));
      } else {
        answer = std::move(queue.front());
        queue.pop_front();
      }
    }
    // Set before the error return, because the forwarder needs the route of a failed attempt to
    // decide whether a Codex repair applies.
    route = answer.route;
    // Gives failed requests a model to report: a failure at "a" surfaces as "model-of-a". A
    // success carries "claude-x" in its output, and that is what the outcome then shows.
    if (forwarder) forwarder->set_last_outbound_model(fmt::format("model-of-{}", context.provider->id));
    if (answer.error) co_return std::unexpected(std::move(*answer.error));
    AttemptOutput output{ProxyResponse::buffered(200, HeaderMap{}, "{}"), std::string("anthropic"),
                         std::string("claude-x")};
    co_return output;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<std::string> calls_;
  std::vector<json::value> bodies_;
};

// Stands in for the mode controller's failover record: the route moves to the provider once; a
// second record for the route it already names changes nothing.
class ControllerHandle final : public AppHandle {
 public:
  // Keeps the payload as serialized text, so tests compare the exact JSON, including the order of
  // its keys.
  std::expected<void, std::string> emit(std::string_view event, const json::value& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), json::serialize(payload));
    return {};
  }
  void refresh_tray_menu() override {
    std::lock_guard lock(mutex_);
    ++tray_refreshes;
  }
  void schedule_tray_status_check() override {}
  // Returns true when the route really changed and false for a repeat, while the record count
  // rises on both. Two calls with "b" give true then false, one stored route and two records.
  asio::awaitable<Result<bool>> record_failover_route(AppType app, std::string provider_id) override {
    std::lock_guard lock(mutex_);
    ++records;
    auto& route = routes[std::string(as_str(app))];
    if (route == provider_id) co_return false;
    route = provider_id;
    co_return true;
  }
  // Guards all the fields below. Tests take it before reading them, because events and records can
  // arrive from runner threads or detached tasks.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events;
  // Keyed by the text form of the app type, for example "claude".
  std::map<std::string, std::string> routes;
  int tray_refreshes = 0;
  int records = 0;
};

// A rectifier module that recognises fixed markers in upstream error texts.
class MarkerRectifiers final : public RectifierHooks {
 public:
  // Like the other hooks here, this expects the body to be a JSON object; as_object() throws on
  // anything else.
  bool contains_image_blocks(const json::value& body) const override {
    return body.as_object().contains("image");
  }
  bool is_unsupported_image_error(const ProxyError& error) const override {
    return error.to_string().find("image not supported") != std::string::npos;
  }
  // Removes the key that contains_image_blocks looks for and leaves a "fixed" marker, by which a
  // test can tell which repair produced the retried body.
  std::size_t replace_images_in_body(json::value& body) const override {
    body.as_object().erase("image");
    body.as_object()["fixed"] = "media";
    return 1;
  }
  bool should_rectify_thinking_signature(std::string_view message,
                                         const database::RectifierConfig&) const override {
    return message.find("invalid signature") != std::string_view::npos;
  }
  // A body that already carries "fixed" gets a default result and stays as it is, so repairing the
  // same body twice changes nothing the second time.
  SignatureRectifyResult rectify_anthropic_request(json::value& body) const override {
    if (body.as_object().contains("fixed")) return {};
    body.as_object()["fixed"] = "signature";
    return {1, 0, 1, true};
  }
  bool should_rectify_thinking_budget(std::string_view message, const database::RectifierConfig&) const override {
    return message.find("budget_tokens") != std::string_view::npos;
  }
  // Looks at the error text alone and ignores the config and the body. When a request with this
  // text is not repaired, the decision was therefore made by the loop and not by this hook.
  std::optional<OpaqueStateRejection> detect_opaque_state_rejection(const ProxyError& error,
                                                                    const database::RectifierConfig&,
                                                                    const json::value&, bool) const override {
    if (error.to_string().find("foreign state") == std::string::npos) return std::nullopt;
    return OpaqueStateRejection{.strip_foreign_ids = true};
  }
  bool carries_encrypted_agent_task(const json::value& body) const override {
    return body.as_object().contains("agent_task");
  }
  // Without an "opaque" key there is nothing to strip and the default result is returned; the
  // sealed agent task test relies on this case.
  OpaqueRectifyCounts rectify_opaque_state(json::value& body, const OpaqueStateRejection&) const override {
    if (!body.as_object().contains("opaque")) return {};
    body.as_object().erase("opaque");
    body.as_object()["fixed"] = "opaque";
    return {1, 0, 1, 0, true};
  }
  BudgetRectifyResult rectify_thinking_budget(json::value& body) const override {
    if (body.as_object().contains("fixed")) return {};
    body.as_object()["fixed"] = "budget";
    return {"before", "after", true};
  }
};

// Codex compaction: a refused compaction turn is retried once without its "tool_choice".
class CompactionCodex final : public CodexTranslation {
 public:
  // Works on a copy, so the caller's body keeps its "tool_choice". A body without that key yields
  // nullopt, which means there is no different request to retry with.
  std::optional<json::value> compaction_retry_without_tool_choice(const json::value& body) const override {
    if (!body.as_object().contains("tool_choice")) return std::nullopt;
    json::value copy = body;
    copy.as_object().erase("tool_choice");
    return copy;
  }
};

// The name "Name " + id matches the rows inserted by SetUp and appears in expected log lines and
// status fields, so "b" is shown as "Name b".
Provider make_provider(std::string id) {
  Provider p;
  p.id = id;
  p.name = "Name " + id;
  p.settings_config = json::object();
  return p;
}

std::vector<Provider> chain_of(std::initializer_list<const char*> ids) {
  std::vector<Provider> out;
  for (const char* id : ids) out.push_back(make_provider(id));
  return out;
}

// An outcome in a default-constructible box, as use_future wants it.
asio::awaitable<std::optional<ForwardOutcome>> boxed(asio::awaitable<ForwardOutcome> task) {
  co_return co_await std::move(task);
}

// Whether one request through `f` succeeded (use_future needs a default-constructible result).
asio::awaitable<bool> forwarded(RequestForwarder* f, const json::value* body, const HeaderMap* headers,
                                std::vector<Provider> chain) {
  auto outcome = co_await f->forward_with_retry("POST", "/v1/messages", *body, *headers, {}, AppType::Claude,
                                                std::move(chain));
  co_return outcome.has_value();
}

// Fixture with one proxy state per test. The state lasts across several requests in the same test,
// so counters, breakers and health rows add up unless a test takes a snapshot or deletes them.
class ForwarderTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    // Health rows belong to provider rows.
    for (const char* id : {"a", "b", "c", "p1", "p2", "p3", "p4", "p5", "x", "y", "z"}) {
      // The doubled braces are fmt escapes: for "a" the statement inserts ('a', 'claude', 'Name
      // a', '{}'). An id whose health is to be recorded needs a row here.
      sql(fmt::format("INSERT INTO providers (id, app_type, name, settings_config) VALUES ('{0}', 'claude', "
                      "'Name {0}', '{{}}')",
                      id));
    }
    handle_ = std::make_shared<ControllerHandle>();
    state_ = ProxyState::create(ProxyConfig{}, db_, handle_, &clock_);
    // Replaces the manager with one whose mode check reads proxy_mode_. The lambda holds the
    // shared flag itself, so a test can store a new value after SetUp and the next check sees it.
    state_.failover_manager =
        std::make_shared<FailoverSwitchManager>([mode = proxy_mode_](AppType) { return mode->load(); });
    script_ = std::make_shared<Script>();
    // Starts from the interim seams, which come without adapters, and then fills in those the loop
    // needs.
    seams_ = ForwarderSeams::interim();
    seams_.claude_adapter = std::make_shared<TestAdapter>("Claude");
    seams_.codex_adapter = std::make_shared<TestAdapter>("Codex");
    seams_.gemini_adapter = std::make_shared<TestAdapter>("Gemini");
    seams_.tasks = tasks_;
    // A plain lambda that returns the script's coroutine. It owns a share of the script, while the
    // context, body and route stay references and must live until the attempt has finished.
    seams_.attempt = [script = script_](const AttemptContext& c, const json::value& b, CodexRoute& r) {
      return script->attempt(c, b, r);
    };
    settings_.state = state_;
    // With "a" as the current provider, a success of "a" is no failover and a success of "b" is
    // one.
    settings_.current_provider_id = "a";
    settings_.auto_failover_enabled = true;
    settings_.max_provider_attempts = 4;
  }

  // Builds a forwarder from the present settings_ and seams_ and makes it the target of the
  // script's model reports. Change settings or seams first, then call this.
  std::unique_ptr<RequestForwarder> forwarder() {
    auto f = std::make_unique<RequestForwarder>(settings_, seams_);
    script_->forwarder = f.get();
    return f;
  }

  // Sends one request and blocks until it is answered and the detached tasks have finished. A null
  // body means body_. The box is dereferenced without a check because boxed() fills it whenever it
  // returns.
  ForwardOutcome run(RequestForwarder& f, std::vector<Provider> chain, AppType app = AppType::Claude,
                     const json::value* body = nullptr) {
    const json::value& b = body ? *body : body_;
    auto outcome = io_.run(boxed(f.forward_with_retry("POST", "/v1/messages", b, headers_, {}, app, std::move(chain))));
    // Without this wait, a test could read health rows, routes or events before the background
    // tasks had written them.
    tasks_->wait_idle();
    return std::move(*outcome);
  }

  ProxyStatus status() const { return state_.status->get(); }
  // Columns by index: 0 healthy flag, 1 consecutive failures, 2 whether a success time is set, 3
  // whether a failure time is set, 4 last error. Values are text, and a provider without a row
  // gives an empty table.
  Table health(std::string_view id) {
    return rows(fmt::format("SELECT is_healthy, consecutive_failures, last_success_at IS NOT NULL, "
                            "last_failure_at IS NOT NULL, last_error FROM provider_health WHERE provider_id = '{}'",
                            id));
  }
  std::string health_count() { return one("SELECT COUNT(*) FROM provider_health"); }

  // Declared before state_, which is given its address, so it is destroyed after the state.
  testing::ManualClock clock_;
  testing::IoRunner io_{3};
  std::shared_ptr<ControllerHandle> handle_;
  ProxyState state_;
  // Shared and atomic because the mode check may read it on another thread while the test changes
  // it. It starts as true, meaning that failovers switch the route.
  std::shared_ptr<std::atomic<bool>> proxy_mode_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Script> script_;
  std::shared_ptr<DetachedTasks> tasks_ = std::make_shared<DetachedTasks>();
  ForwarderSeams seams_;
  ForwarderSettings settings_;
  json::value body_ = json::object{{"model", "claude-x"}, {"messages", json::array()}};
  HeaderMap headers_;
};

// The basic path: "a" fails with a retryable 503, "b" answers, and since "a" was current the route
// moves to "b". The assertions cover each place where such a request leaves a trace.
TEST_F(ForwarderTest, ARetryableFailureMovesOnAndTheSuccessIsAFailover) {
  script_->on("a", {fail(ProxyError::upstream(503, std::string("overloaded")))});
  script_->on("b", {ok()});
  testing::LogCapture logs;
  auto f = forwarder();
  auto outcome = run(*f, chain_of({"a", "b"}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(outcome->provider.id, "b");
  EXPECT_EQ(outcome->outbound_model, "claude-x");
  EXPECT_EQ(outcome->api_format, "anthropic");
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"a", "b"}));

  // The request stays counted until its answer has been relayed.
  ProxyStatus s = status();
  EXPECT_EQ(s.active_connections, 1u);
  // Counters go by request and not by attempt: two attempts make one request with one success, so
  // the rate is 1 / 1 = 100 percent and the failure of "a" does not enter failed_requests.
  EXPECT_EQ(s.total_requests, 1u);
  EXPECT_EQ(s.success_requests, 1u);
  EXPECT_EQ(s.failed_requests, 0u);
  EXPECT_EQ(s.failover_count, 1u);
  EXPECT_FLOAT_EQ(s.success_rate, 100.0f);
  EXPECT_EQ(s.current_provider, "Name b");
  EXPECT_EQ(s.current_provider_id, "b");
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_TRUE(s.last_request_at.has_value());
  // The outcome owns the guard, and dropping it brings the active count from 1 back to 0.
  outcome->connection_guard.reset();
  EXPECT_EQ(status().active_connections, 0u);

  // One failure raises the consecutive count to 1 but leaves the provider marked healthy. The
  // status code and the upstream body both end up in the stored error text.
  EXPECT_EQ(health("a"), (Table{{"1", "1", "0", "1", "上游错误 (状态码 503): Some(\"overloaded\")"}}));
  EXPECT_EQ(health("b"), (Table{{"1", "0", "1", "0", "NULL"}}));
  EXPECT_EQ(state_.current_providers->get().at("claude"), (std::pair<std::string, std::string>{"b", "Name b"}));
  // The expected line is built with the same function the forwarder logs with, so this checks its
  // arguments, attempt 1 of 2 for "Name a", without repeating the wording.
  const FailureLog line =
      build_retryable_failure_log("Name a", 1, 2, ProxyError::upstream(503, std::string("overloaded")));
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, fmt::format("[claude] [{}] {}", line.code, line.text)), 1);

  std::lock_guard lock(handle_->mutex_);
  EXPECT_EQ(handle_->routes.at("claude"), "b");
  EXPECT_EQ(handle_->tray_refreshes, 1);
  ASSERT_EQ(handle_->events.size(), 1u);
  EXPECT_EQ(handle_->events[0].first, "provider-switched");
  EXPECT_EQ(handle_->events[0].second, R"({"appType":"claude","providerId":"b","source":"failover"})");
}

// Both requests fail over from "a" to "b" at the same time over one shared state. Each counts as a
// failover, but only the first route record reports a change, so one event and one tray refresh
// follow.
TEST_F(ForwarderTest, TwoConcurrentFailoversToOneProviderSwitchOnce) {
  // Two answers per provider, one for each request; which request takes which does not matter, as
  // they are equal.
  script_->on("a", {fail(ProxyError::forward_failed("refused")), fail(ProxyError::forward_failed("refused"))});
  script_->on("b", {ok(), ok()});
  auto first = forwarder();
  // Built directly and not through forwarder(), so the script keeps reporting models to the first
  // one.
  auto second = std::make_unique<RequestForwarder>(settings_, seams_);
  std::vector<Provider> chain = chain_of({"a", "b"});
  auto one = asio::co_spawn(io_.context(), forwarded(first.get(), &body_, &headers_, chain), asio::use_future);
  auto two = asio::co_spawn(io_.context(), forwarded(second.get(), &body_, &headers_, chain), asio::use_future);
  // Both futures are collected before the wait for idle tasks, so that each request has had the
  // chance to start its background work.
  ASSERT_TRUE(one.get());
  ASSERT_TRUE(two.get());
  tasks_->wait_idle();
  EXPECT_EQ(status().failover_count, 2u);
  EXPECT_EQ(state_.failover_manager->pending_count(), 0u);
  std::lock_guard lock(handle_->mutex_);
  EXPECT_EQ(handle_->routes.at("claude"), "b");
  ASSERT_EQ(handle_->events.size(), 1u);
  EXPECT_EQ(handle_->events[0].second, R"({"appType":"claude","providerId":"b","source":"failover"})");
  EXPECT_EQ(handle_->tray_refreshes, 1);
}

TEST_F(ForwarderTest, ASuccessOfTheCurrentProviderOrOutsideProxyModeSwitchesNothing) {
  script_->on("a", {ok()});
  auto f = forwarder();
  ASSERT_TRUE(run(*f, chain_of({"a"})).has_value());
  EXPECT_EQ(status().failover_count, 0u);

  // A provider other than the current one answers, but the tool is in direct mode.
  proxy_mode_->store(false);
  settings_.current_provider_id = "";
  script_->on("b", {ok()});
  auto g = forwarder();
  ASSERT_TRUE(run(*g, chain_of({"b"})).has_value());
  EXPECT_EQ(status().failover_count, 1u);  // still counted as a failover
  std::lock_guard lock(handle_->mutex_);
  // Not even a record was asked for: the mode check stops the switch before the handle is reached.
  EXPECT_EQ(handle_->records, 0);
  EXPECT_TRUE(handle_->events.empty());
}

// With a limit of one, "a" uses up the only attempt and "b" is not called although it is next in
// the chain.
TEST_F(ForwarderTest, WithFailoverOffTheSecondProviderHitsTheAttemptLimit) {
  settings_.auto_failover_enabled = false;
  settings_.max_provider_attempts = 1;
  script_->on("a", {fail(ProxyError::upstream(503, std::nullopt))});
  testing::LogCapture logs;
  auto f = forwarder();
  auto outcome = run(*f, chain_of({"a", "b"}));
  ASSERT_FALSE(outcome.has_value());
  // The caller receives the error of the last attempted provider, while the shared status keeps a
  // general text saying that all providers failed.
  EXPECT_EQ(outcome.error().error, ProxyError::upstream(503, std::nullopt));
  ASSERT_TRUE(outcome.error().provider.has_value());
  EXPECT_EQ(outcome.error().provider->id, "a");
  EXPECT_EQ(outcome.error().outbound_model, "model-of-a");
  EXPECT_EQ(script_->calls(), std::vector<std::string>{"a"});
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, "[claude] 已达最大尝试次数上限 (1/1), 停止故障转移"), 1);
  ProxyStatus s = status();
  EXPECT_EQ(s.failed_requests, 1u);
  EXPECT_EQ(s.last_error, "所有供应商都失败");
  EXPECT_EQ(s.active_connections, 0u);
}

TEST_F(ForwarderTest, TheAttemptLimitCountsAttemptedProvidersOnly) {
  // Five providers, the first three refused by their breakers, two attempts allowed.
  settings_.max_provider_attempts = 2;
  for (const char* id : {"p1", "p2", "p3"}) {
    // Opening the breakers by hand makes the router refuse these providers without any failed
    // request having been recorded for them.
    io_.run(state_.provider_router->get_or_create_circuit_breaker(AppType::Claude, id))->transition_to_open();
  }
  script_->on("p4", {fail(ProxyError::timeout("slow"))});
  script_->on("p5", {fail(ProxyError::upstream(429, std::nullopt))});
  testing::LogCapture logs;
  auto f = forwarder();
  auto outcome = run(*f, chain_of({"p1", "p2", "p3", "p4", "p5"}));
  ASSERT_FALSE(outcome.has_value());
  // The three refused providers use up nothing: "p4" is attempt 1 and "p5" attempt 2. If skips
  // counted, the limit of 2 would be reached before "p4".
  EXPECT_EQ(script_->calls(), (std::vector<std::string>{"p4", "p5"}));
  EXPECT_EQ(outcome.error().error, ProxyError::upstream(429, std::nullopt));
  EXPECT_EQ(outcome.error().provider->id, "p5");
  EXPECT_EQ(logs.count(kTarget, spdlog::level::info, "[claude] [FWD-004] Provider Name p2 (p2) 熔断器未放行，跳过"), 1);
  // Being skipped is not a failure, so no health row is written.
  EXPECT_EQ(health("p1"), Table{});
  EXPECT_EQ(health("p4").at(0).at(1), "1");
  EXPECT_EQ(status().last_error, "所有供应商都失败");

  // A chain that ends on its limit with providers left: the limit, not exhaustion.
  settings_.max_provider_attempts = 2;
  script_->on("x", {fail(ProxyError::forward_failed("x"))});
  script_->on("y", {fail(ProxyError::forward_failed("y"))});
  auto g = forwarder();
  auto limited = run(*g, chain_of({"x", "y", "z"}));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().provider->id, "y");
  // The capture spans both requests, so a count of exactly 1 also shows that the first one, whose
  // chain ended together with its limit, did not log this line.
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, "[claude] 已达最大尝试次数上限 (2/2), 停止故障转移"), 1);
}

TEST_F(ForwarderTest, EveryProviderRefusedIsNoAvailableProvider) {
  for (const char* id : {"a", "b"}) {
    io_.run(state_.provider_router->get_or_create_circuit_breaker(AppType::Claude, id))->transition_to_open();
  }
  auto f = forwarder();
  auto outcome = run(*f, chain_of({"a", "b"}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error, ProxyError::no_available_provider());
  // Nobody was attempted, so there is no provider to name and no outbound model. The status text
  // also differs from the one used when attempted providers failed.
  EXPECT_FALSE(outcome.error().provider.has_value());
  EXPECT_FALSE(outcome.error().outbound_model.has_value());
  EXPECT_TRUE(script_->calls().empty());
  EXPECT_EQ(status().last_error, "所有供应商暂时不可用（熔断器限制）");
  EXPECT_EQ(status().failed_requests, 1u);

  // A chain of one is tried even with its breaker open, and its success leaves the breaker open.
  script_->on("a", {ok()});
  auto g = forwarder();
  ASSERT_TRUE(run(*g, chain_of({"a"})).has_value());
  auto breaker = state_.provider_router->find_circuit_breaker(AppType::Claude, "a");
  EXPECT_EQ(breaker->state(), CircuitState::Open);
  // The success still reaches the health row and resets its failure count to 0, even though the
  // breaker ignores it.
  EXPECT_EQ(health("a").at(0).at(1), "0");
}

TEST_F(ForwarderTest, AHalfOpenProbesSuccessIsRecordedBeforeTheAnswerReturns) {
  // With a threshold of 1, a single successful probe closes the breaker, so one scripted answer is
  // enough to see the change.
  sql("UPDATE proxy_config SET circuit_success_threshold = 1 WHERE app_type = 'claude'");
  auto breaker = io_.run(state_.provider_router->get_or_create_circuit_breaker(AppType::Claude, "b"));
  breaker->transition_to_open();
  breaker->transition_to_half_open();
  ASSERT_EQ(breaker->state(), CircuitState::HalfOpen);
  script_->on("b", {ok()});
  settings_.current_provider_id = "b";
  seams_.tasks = nullptr;  // nothing to wait for: the probe is recorded inline
  auto f = forwarder();
  // Calls the loop directly, because run() would wait for tasks and could hide a late record. The
  // chain has two providers, since a chain of one is tried whatever its breaker says.
  auto outcome = io_.run(boxed(f->forward_with_retry("POST", "/v1/messages", body_, headers_, {}, AppType::Claude,
                                                     chain_of({"b", "c"}))));
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(breaker->state(), CircuitState::Closed);
  EXPECT_EQ(health("b"), (Table{{"1", "0", "1", "0", "NULL"}}));
}

// Errors that another provider could not cure end the request at once. They count as a failed
// request but leave the provider's health and breaker untouched.
TEST_F(ForwarderTest, ClientErrorsEndTheRequestWithoutBlamingTheProvider) {
  for (const ProxyError& error :
       {ProxyError::upstream(400, std::string("bad")), ProxyError::upstream(422, std::nullopt),
        ProxyError::upstream(501, std::nullopt), ProxyError::invalid_request("nope"),
        ProxyError::internal("boom")}) {
    SCOPED_TRACE(error.to_string());
    // Drops the answers and calls of the previous case, which would otherwise mix with this one.
    script_->reset();
    script_->on("a", {fail(error)});
    // The state is shared by all five cases, so the failure counter is compared with a snapshot
    // and must rise by exactly one each time.
    const ProxyStatus before = status();
    auto f = forwarder();
    // "b" has no script. If the loop went on to it, the call would show up in calls() and the
    // returned provider would be wrong.
    auto outcome = run(*f, chain_of({"a", "b"}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().error, error);
    EXPECT_EQ(outcome.error().provider->id, "a");
    EXPECT_EQ(outcome.error().outbound_model, "model-of-a");
    EXPECT_EQ(script_->calls(), std::vector<std::string>{"a"});
    EXPECT_EQ(health_count(), "0");
    EXPECT_EQ(status().failed_requests, before.failed_requests + 1);
    EXPECT_EQ(status().last_error, error.to_string());
  }
  // The loop did create a breaker for "a", since the lookup finds one, but none of the five client
  // errors was counted in it.
  EXPECT_EQ(state_.provider_router->find_circuit_breaker(AppType::Claude, "a")->total_requests(), 0u);
}

// A stacked request still fails over from "a" to "b", but it leaves no mark on the shared state,
// neither on success nor on a final 400.
TEST_F(ForwarderTest, AStackedRequestTouchesNoStatusBreakerOrHealth) {
  settings_.is_stacked = true;
  // Differs from every provider in the chains, so the success of "b" would be a failover if this
  // request were allowed to record one.
  settings_.current_provider_id = "other";
  script_->on("a", {fail(ProxyError::upstream(503, std::nullopt))});
  script_->on("b", {ok()});
  script_->on("c", {fail(ProxyError::upstream(400, std::nullopt))});
  auto f = forwarder();
  auto outcome = run(*f, chain_of({"a", "b"}));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->connection_guard.has_value());
  auto g = forwarder();
  EXPECT_FALSE(run(*g, chain_of({"c"})).has_value());
  // Comparing with a default status covers all its fields at once, including the active count and
  // the last error.
  EXPECT_EQ(status(), ProxyStatus{});
  EXPECT_EQ(health_count(), "0");
  EXPECT_EQ(state_.provider_router->circuit_breaker_count(), 0u);
  EXPECT_TRUE(state_.current_providers->get().empty());
  std::lock_guard lock(handle_->mutex_);
  EXPECT_EQ(handle_->records, 0);
}

// Each repair runs at most once per provider: a 400 after it ends the request, a 502 or a timeout
// counts against the provider and moves on, where the repair may run once more.
TEST_F(ForwarderTest, EachRepairRetriesOncePerProvider) {
  seams_.rectifiers = std::make_shared<MarkerRectifiers>();
  json::value with_image = json::object{{"model", "m"}, {"image", true}};
  struct Case {
    const char* name;
    ProxyError trigger;
    json::value body;
    const char* fixed;  // what the repair wrote into the retried body
    std::string label;
  };
  const std::vector<Case> cases = {
      {"media", ProxyError::upstream(400, std::string("image not supported")), with_image, "media", "media 降级"},
      {"signature", ProxyError::upstream(400, std::string("invalid signature in thinking")), body_, "signature",
       "整流"},
      {"budget", ProxyError::upstream(400, std::string("budget_tokens too large")), body_, "budget", "budget 整流"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy to compare with later, since the case's own body is what the forwarder receives by
    // reference.
    const json::value client_body = c.body;

    // The retry succeeds.
    script_->reset();
    // The first answer triggers the repair and the second belongs to the retry on the same
    // provider.
    script_->on("a", {fail(c.trigger), ok()});
    auto f = forwarder();
    auto outcome = run(*f, chain_of({"a", "b"}), AppType::Claude, &c.body);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->provider.id, "a");
    auto bodies = script_->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], client_body);
    EXPECT_EQ(bodies[1].as_object().at("fixed"), c.fixed);
    EXPECT_EQ(c.body, client_body);  // the client's body never changes
    // Removes the row written by this success, so that the count of 0 expected after the next
    // request is meaningful.
    sql("DELETE FROM provider_health");

    // The retry fails with 400: the request ends, nobody blamed.
    script_->reset();
    script_->on("a", {fail(c.trigger), fail(ProxyError::upstream(400, std::string("still")))});
    auto g = forwarder();
    auto ended = run(*g, chain_of({"a", "b"}), AppType::Claude, &c.body);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().error, ProxyError::upstream(400, std::string("still")));
    // Two calls to "a" and none to "b": a second 400 gets neither another repair nor another
    // provider.
    EXPECT_EQ(script_->calls(), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(health_count(), "0");

    // The retry fails with 502: a provider failure, then the next provider with its own retry.
    script_->reset();
    script_->on("a", {fail(c.trigger), fail(ProxyError::upstream(502, std::nullopt))});
    script_->on("b", {fail(c.trigger), fail(ProxyError::timeout("t"))});
    testing::LogCapture logs;
    auto h = forwarder();
    auto moved = run(*h, chain_of({"a", "b"}), AppType::Claude, &c.body);
    ASSERT_FALSE(moved.has_value());
    // The second call to "b" shows that the allowance is kept per provider. One retry shared by
    // the whole request would give a, a, b.
    EXPECT_EQ(script_->calls(), (std::vector<std::string>{"a", "a", "b", "b"}));
    EXPECT_EQ(moved.error().error, ProxyError::timeout("t"));
    EXPECT_EQ(moved.error().provider->id, "b");
    // The stored error is the 502 of the retry, not the 400 that led to the repair.
    EXPECT_EQ(health("a").at(0).at(4), ProxyError::upstream(502, std::nullopt).to_string());
    EXPECT_EQ(health("b").at(0).at(4), ProxyError::timeout("t").to_string());
    EXPECT_EQ(status().last_error, "所有供应商都失败");
    sql("DELETE FROM provider_health");
  }
}

// Follows one Codex request through two different repairs in a row, then checks the cases in which
// they must not run.
TEST_F(ForwarderTest, CodexCompactionThenOpaqueStateRepairs) {
  seams_.rectifiers = std::make_shared<MarkerRectifiers>();
  seams_.codex = std::make_shared<CompactionCodex>();
  const auto native = CodexRoute::NativeResponses;
  json::value body = json::object{{"model", "m"}, {"tool_choice", "auto"}, {"opaque", true}};

  // The compaction retry's own error is what the opaque-state check sees; that retry goes out with
  // the working body (tool_choice still there), and its success ends the request.
  script_->on("a", {fail(ProxyError::upstream(400, std::string("compaction refused")), native),
                    fail(ProxyError::upstream(400, std::string("foreign state")), native),
                    Answer{std::nullopt, native}});
  auto f = forwarder();
  auto outcome = run(*f, chain_of({"a", "b"}), AppType::Codex, &body);
  ASSERT_TRUE(outcome.has_value());
  auto bodies = script_->bodies();
  // The three bodies in order: the original, the compaction retry without "tool_choice", and the
  // opaque-state retry made from the original, which has "tool_choice" again but no "opaque".
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_FALSE(bodies[1].as_object().contains("tool_choice"));
  EXPECT_TRUE(bodies[2].as_object().contains("tool_choice"));
  EXPECT_EQ(bodies[2].as_object().at("fixed"), "opaque");
  EXPECT_EQ(outcome->codex_route, native);  // the route of the retry that answered

  // A sub-agent task sealed by another provider, with nothing to strip: ends at once.
  script_->reset();
  // Has no "tool_choice", so no compaction retry is possible, and no "opaque", so stripping would
  // change nothing. The request ends after one call.
  json::value task = json::object{{"model", "m"}, {"agent_task", true}};
  script_->on("a", {fail(ProxyError::upstream(400, std::string("foreign state")), native)});
  auto g = forwarder();
  auto sealed = run(*g, chain_of({"a", "b"}), AppType::Codex, &task);
  ASSERT_FALSE(sealed.has_value());
  // MarkerRectifiers does not override this error, so the base class supplies the expected value.
  EXPECT_EQ(sealed.error().error, RectifierHooks().unreadable_agent_task_error());
  EXPECT_EQ(script_->calls(), std::vector<std::string>{"a"});

  // Not a native Responses attempt: neither repair is offered and the 400 ends the request.
  script_->reset();
  // This body would suit both repairs and the text matches the opaque-state marker, so the route
  // alone keeps them from running.
  script_->on("a", {fail(ProxyError::upstream(400, std::string("foreign state")), CodexRoute::ChatCompletions)});
  auto h = forwarder();
  EXPECT_FALSE(run(*h, chain_of({"a", "b"}), AppType::Codex, &body).has_value());
  EXPECT_EQ(script_->calls(), std::vector<std::string>{"a"});
  EXPECT_EQ(health_count(), "0");
}

// Each case sends an error text that the hooks do recognise and expects a single call, so a
// setting or the app kind must be what holds the repair back.
TEST_F(ForwarderTest, RepairsStayOffWhereTheyDoNotApply) {
  seams_.rectifiers = std::make_shared<MarkerRectifiers>();
  json::value with_image = json::object{{"model", "m"}, {"image", true}};
  // Media fallback switched off: the 400 ends the request without a retry.
  settings_.rectifier_config.request_media_fallback = false;
  script_->on("a", {fail(ProxyError::upstream(400, std::string("image not supported")))});
  auto f = forwarder();
  EXPECT_FALSE(run(*f, chain_of({"a", "b"}), AppType::Claude, &with_image).has_value());
  EXPECT_EQ(script_->calls(), std::vector<std::string>{"a"});

  // A Gemini adapter never gets the media retry; nor do non-Claude kinds the signature repair.
  settings_.rectifier_config.request_media_fallback = true;
  script_->reset();
  script_->on("a", {fail(ProxyError::upstream(400, std::string("image not supported")))});
  auto g = forwarder();
  EXPECT_FALSE(run(*g, chain_of({"a", "b"}), AppType::Gemini, &with_image).has_value());
  EXPECT_EQ(script_->calls(), std::vector<std::string>{"a"});

  script_->reset();
  script_->on("a", {fail(ProxyError::upstream(400, std::string("invalid signature")))});
  auto h = forwarder();
  // No body is passed, so body_ is used. It carries no "fixed" marker, which means the signature
  // hook itself would have been willing to repair it.
  EXPECT_FALSE(run(*h, chain_of({"a", "b"}), AppType::Codex).has_value());
  EXPECT_EQ(script_->calls(), std::vector<std::string>{"a"});
}

// Four ways in which a request can end before any provider is called. The script stays empty
// throughout, so an attempt would show up in calls().
TEST_F(ForwarderTest, RequestsRefusedBeforeAnyAttempt) {
  json::value loop_body = json::object{{"model", "m"}, {"tools", json::array{json::object{{"name", "t"}}}}};
  json::array messages;
  // Builds a conversation in which the user turns report the same blocked tool call three times,
  // with an assistant turn between them.
  for (int i = 0; i < 3; ++i) {
    messages.push_back(json::object{{"role", "user"},
                                    {"content", json::array{json::object{
                                                    {"type", "tool_result"},
                                                    {"is_error", true},
                                                    {"content", "The auto mode classifier is temporarily unavailable, so this call was blocked"}}}}});
    messages.push_back(json::object{{"role", "assistant"}, {"content", "ok"}});
  }
  // Drops the last assistant turn, so 3 x 2 - 1 = 5 messages remain and the conversation ends on
  // the third blocked result.
  messages.pop_back();
  loop_body.as_object()["messages"] = std::move(messages);

  auto f = forwarder();
  auto classifier = run(*f, chain_of({"a", "b"}), AppType::Claude, &loop_body);
  ASSERT_FALSE(classifier.has_value());
  EXPECT_EQ(classifier.error().error.kind(), ProxyError::Kind::InvalidRequest);
  EXPECT_NE(classifier.error().error.text().find("No upstream request was sent."), std::string::npos);
  // The first provider of the chain is named although it was not called, and there is no outbound
  // model because nothing was sent.
  EXPECT_EQ(classifier.error().provider->id, "a");
  EXPECT_FALSE(classifier.error().outbound_model.has_value());
  EXPECT_EQ(status().failed_requests, 1u);
  EXPECT_EQ(status().last_error, classifier.error().error.to_string());

  auto g = forwarder();
  // Pi belongs to no adapter family, so the request is refused with a config error that names the
  // app.
  auto unroutable = run(*g, chain_of({"a"}), AppType::Pi);
  ASSERT_FALSE(unroutable.has_value());
  EXPECT_EQ(unroutable.error().error, ProxyError::config("pi does not support proxy routing"));
  auto h = forwarder();
  auto empty = run(*h, {}, AppType::Codex);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error, ProxyError::no_available_provider());
  // ClaudeDesktop uses the Claude family, so taking that adapter away makes its request fail
  // before the loop and the message names "Claude".
  seams_.claude_adapter = nullptr;
  auto i = forwarder();
  auto no_adapter = run(*i, chain_of({"a"}), AppType::ClaudeDesktop);
  ASSERT_FALSE(no_adapter.has_value());
  EXPECT_EQ(no_adapter.error().error, ProxyError::config("Claude provider adapter is not installed"));

  EXPECT_TRUE(script_->calls().empty());
  EXPECT_EQ(status().failed_requests, 1u);  // only the classifier stop is counted
  EXPECT_EQ(status().active_connections, 0u);
}

// An Anthropic key provider family whose base URL is the provider's settings "base_url".
class SettingsAdapter final : public ProviderAdapter {
 public:
  std::string_view name() const override { return "Claude"; }
  // Throws if "base_url" is missing or is not a string, so providers for this adapter have to be
  // built with that setting.
  std::expected<std::string, ProxyError> extract_base_url(const Provider& provider) const override {
    return std::string(provider.settings_config.at("base_url").as_string());
  }
  std::optional<AuthInfo> extract_auth(const Provider& provider) const override {
    // The key includes the provider id, so a server can tell whose credentials it received:
    // provider "b" sends "sk-b".
    return AuthInfo{"sk-" + provider.id, std::nullopt, AuthStrategy::Anthropic};
  }
  std::string build_url(std::string_view base, std::string_view endpoint) const override {
    return std::string(base) + std::string(endpoint);
  }
  std::expected<AuthHeaders, ProxyError> get_auth_headers(const AuthInfo& auth) const override {
    return AuthHeaders{{"x-api-key", auth.api_key}};
  }
  std::optional<ClaudeProviderType> provider_type(const Provider&) const override {
    return ClaudeProviderType::Claude;
  }
};

// The loop over real attempts: an overloaded upstream, then one that answers; a 400 ends at once.
TEST_F(ForwarderTest, TheLoopOverRealAttemptsAndLoopbackUpstreams) {
  using testing::FakeHttpServer;
  FakeHttpServer overloaded([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{503, {{"Content-Type", "application/json"}}, R"({"error":"busy"})"};
  });
  FakeHttpServer answering([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}},
                                    R"({"id":"msg_1","type":"message","role":"assistant","content":[]})"};
  });
  FakeHttpServer refusing([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{400, {{"Content-Type", "application/json"}}, R"({"error":"bad"})"};
  });
  // Without a scripted attempt the forwarder makes its own HTTP attempts, using the adapter set on
  // the next line.
  seams_.attempt = nullptr;
  seams_.claude_adapter = std::make_shared<SettingsAdapter>();
  headers_.append("content-type", "application/json");
  // Points a provider at one of the servers through its settings, where SettingsAdapter looks for
  // the base URL.
  auto upstream = [](std::string id, const FakeHttpServer& server) {
    Provider p = make_provider(std::move(id));
    p.settings_config = json::object{{"base_url", server.base_url()}};
    return p;
  };
  body_ = json::object{{"model", "claude-x"}, {"max_tokens", 16},
                       {"messages", json::array{json::object{{"role", "user"}, {"content", "hi"}}}}};

  auto f = forwarder();
  auto outcome = run(*f, {upstream("a", overloaded), upstream("b", answering)});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
  EXPECT_EQ(outcome->provider.id, "b");
  EXPECT_EQ(outcome->response.status(), 200);
  EXPECT_EQ(outcome->outbound_model, "claude-x");
  // One request at each server: the 503 is not retried on the same provider, and the next provider
  // is asked once.
  ASSERT_EQ(overloaded.requests().size(), 1u);
  ASSERT_EQ(answering.requests().size(), 1u);
  EXPECT_EQ(answering.requests()[0].target, "/v1/messages");
  EXPECT_EQ(answering.requests()[0].header("x-api-key"), "sk-b");
  EXPECT_EQ(health("a").at(0).at(1), "1");
  EXPECT_EQ(health("b").at(0).at(1), "0");
  EXPECT_EQ(status().failover_count, 1u);
  {
    std::lock_guard lock(handle_->mutex_);
    EXPECT_EQ(handle_->events.size(), 1u);
  }
  // Releases the first request's connection count; otherwise the check for 0 at the end would
  // still see it.
  outcome->connection_guard.reset();

  auto g = forwarder();
  auto ended = run(*g, {upstream("c", refusing), upstream("b", answering)});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().error.kind(), ProxyError::Kind::UpstreamError);
  EXPECT_EQ(ended.error().error.upstream_status(), 400);
  EXPECT_EQ(ended.error().outbound_model, "claude-x");
  // Still the single request from the first half, so the 400 did not lead on to "b".
  EXPECT_EQ(answering.requests().size(), 1u);
  EXPECT_EQ(health("c"), Table{});
  EXPECT_EQ(status().active_connections, 0u);
}

// Retryable means that the loop moves on to the next provider, and NonRetryable that the request
// ends. The same kind of error can fall on either side depending on the provider.
TEST(CategorizeProxyError, FollowsTheKindTheStatusAndTheProvider) {
  const CodexTranslation codex;
  Provider plain = make_provider("p");
  Provider xai = make_provider("x");
  // The meta data is optional and has to be created before its provider type can be set.
  xai.meta.emplace();
  xai.meta->provider_type = "xai_oauth";
  // Id, category and an "auth" object in the settings together describe this provider; a timeout
  // that is retryable for the plain one ends the request here.
  Provider official = make_provider("codex-official");
  official.category = "official";
  official.settings_config = json::object{{"auth", json::object()}};
  struct Case {
    ProxyError error;
    const Provider* provider;
    ErrorCategory expected;
  };
  // For the xai_oauth provider an auth error is final but a timeout is not. Among the upstream
  // statuses, 404, 429 and 500 move on, while the listed 4xx codes and 501 end the request, so
  // being a 5xx is not enough to be retried.
  const std::vector<Case> cases = {
      {ProxyError::forward_failed("x"), &plain, ErrorCategory::Retryable},
      {ProxyError::config("x"), &plain, ErrorCategory::Retryable},
      {ProxyError::transform("x"), &plain, ErrorCategory::Retryable},
      {ProxyError::timeout("x"), &plain, ErrorCategory::Retryable},
      {ProxyError::auth("x"), &plain, ErrorCategory::Retryable},
      {ProxyError::auth("x"), &xai, ErrorCategory::NonRetryable},
      {ProxyError::timeout("x"), &xai, ErrorCategory::Retryable},
      {ProxyError::timeout("x"), &official, ErrorCategory::NonRetryable},
      {ProxyError::upstream(429, std::nullopt), &plain, ErrorCategory::Retryable},
      {ProxyError::upstream(500, std::nullopt), &plain, ErrorCategory::Retryable},
      {ProxyError::upstream(404, std::nullopt), &plain, ErrorCategory::Retryable},
      {ProxyError::upstream(400, std::nullopt), &plain, ErrorCategory::NonRetryable},
      {ProxyError::upstream(405, std::nullopt), &plain, ErrorCategory::NonRetryable},
      {ProxyError::upstream(406, std::nullopt), &plain, ErrorCategory::NonRetryable},
      {ProxyError::upstream(413, std::nullopt), &plain, ErrorCategory::NonRetryable},
      {ProxyError::upstream(414, std::nullopt), &plain, ErrorCategory::NonRetryable},
      {ProxyError::upstream(415, std::nullopt), &plain, ErrorCategory::NonRetryable},
      {ProxyError::upstream(422, std::nullopt), &plain, ErrorCategory::NonRetryable},
      {ProxyError::upstream(501, std::nullopt), &plain, ErrorCategory::NonRetryable},
      {ProxyError::invalid_request("x"), &plain, ErrorCategory::NonRetryable},
      {ProxyError::internal("x"), &plain, ErrorCategory::NonRetryable},
      {ProxyError::max_retries_exceeded(), &plain, ErrorCategory::NonRetryable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestForwarder::categorize_proxy_error(c.error, *c.provider, codex), c.expected)
        << c.error.to_string() << " / " << c.provider->id;
  }
}

// The count of a request must come down even when the guard is dropped on a thread without an
// async runtime while another thread holds the status lock.
TEST(ActiveConnectionGuardTest, TheDecrementLandsWhileTheLockIsBusy) {
  auto status = std::make_shared<Guarded<ProxyStatus>>();
  // Held through a pointer so that another thread can destroy it at a chosen moment.
  auto guard = std::make_unique<ActiveConnectionGuard>(ActiveConnectionGuard::begin(status, "t"));
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    // Keeps the status lock from the moment "locked" is set until "release" is set.
    status->with([&](ProxyStatus&) {
      locked.set_value();
      release.get_future().wait();
    });
  });
  // Makes sure the lock is taken before the guard is dropped on the other thread.
  locked.get_future().wait();
  std::thread dropper([&] { guard.reset(); });
  // Must come before the joins: the holder waits for it, and the dropper might be waiting for the
  // lock, so joining either one first could hang the test.
  release.set_value();
  holder.join();
  dropper.join();
  EXPECT_EQ(status->get().active_connections, 0u);
  // Dropping the guard lowers the active count only; the total keeps the request.
  EXPECT_EQ(status->get().total_requests, 1u);
}

// The interim seams let the forwarder be built without translations, adapters or sign-in. What
// they cannot do comes back as an error value, while the "anthropic" format passes because it
// needs no translation.
TEST(SeamsTest, InterimFormsRecogniseNothingAndNameTheMissingTranslation) {
  const ForwarderSeams seams = ForwarderSeams::interim();
  EXPECT_EQ(seams.adapter_for(AppType::Claude), nullptr);
  EXPECT_EQ(seams.sign_in, nullptr);
  Provider p = make_provider("p");
  auto translated = seams.claude->transform_for_api_format(json::object(), p, "openai_chat", std::nullopt, nullptr);
  ASSERT_FALSE(translated.has_value());
  EXPECT_EQ(translated.error(), ProxyError::transform("openai_chat translation is not available"));
  EXPECT_TRUE(seams.claude->transform_for_api_format(json::object(), p, "anthropic", std::nullopt, nullptr).has_value());
  EXPECT_EQ(seams.codex->responses_to_chat_completions(json::object(), std::nullopt, true).error(),
            ProxyError::transform("openai_chat translation is not available"));
  // The text mentions an image, yet the interim hooks do not treat it as an image error, so no
  // repair would start.
  EXPECT_FALSE(seams.rectifiers->is_unsupported_image_error(ProxyError::upstream(400, std::string("image"))));
  testing::IoRunner io(1);
  EXPECT_FALSE(io.run(seams.usage->query("token", std::nullopt)).has_value());

  struct Case {
    const char* name;
    json::value settings;
    std::optional<std::string> meta_type;
    std::optional<std::string> meta_format;
    std::string expected;
  };
  // Shows the order of precedence. A codex_oauth provider type beats the meta format, the meta
  // format beats the settings, and a settings "api_format" hides the compat flag even when its
  // value is unknown. The flag counts as on for true, for a nonzero integer such as -1 and for "
  // TRUE " regardless of case and outer spaces, but not for 0 or 1.5.
  const std::vector<Case> formats = {
      {"default", json::object(), std::nullopt, std::nullopt, "anthropic"},
      {"codex sign-in", json::object(), "codex_oauth", "openai_chat", "openai_responses"},
      {"meta format", json::object{{"api_format", "openai_chat"}}, std::nullopt, "gemini_native", "gemini_native"},
      {"unknown meta format", json::object(), std::nullopt, "weird", "anthropic"},
      {"settings format", json::object{{"api_format", "openai_responses"}}, std::nullopt, std::nullopt,
       "openai_responses"},
      {"settings format wins over compat", json::object{{"api_format", "x"}, {"openrouter_compat_mode", true}},
       std::nullopt, std::nullopt, "anthropic"},
      {"compat true", json::object{{"openrouter_compat_mode", true}}, std::nullopt, std::nullopt, "openai_chat"},
      {"compat -1", json::object{{"openrouter_compat_mode", -1}}, std::nullopt, std::nullopt, "openai_chat"},
      {"compat 0", json::object{{"openrouter_compat_mode", 0}}, std::nullopt, std::nullopt, "anthropic"},
      {"compat 1.5", json::object{{"openrouter_compat_mode", 1.5}}, std::nullopt, std::nullopt, "anthropic"},
      {"compat text", json::object{{"openrouter_compat_mode", " TRUE "}}, std::nullopt, std::nullopt, "openai_chat"},
  };
  for (const Case& c : formats) {
    Provider q = make_provider("q");
    q.settings_config = c.settings;
    // Meta data is created just for the cases that use it, so the others also cover a provider
    // that has none.
    if (c.meta_type || c.meta_format) {
      q.meta.emplace();
      q.meta->provider_type = c.meta_type;
      q.meta->api_format = c.meta_format;
    }
    EXPECT_EQ(seams.claude->get_claude_api_format(q), c.expected) << c.name;
  }
}

// Walks all app types, so giving a family to a further type, or taking one away, fails here until
// the expected set is changed to match.
TEST(AdapterFamilyTest, RoutableKindsAndTheirFamilies) {
  std::set<AppType> routable;
  for (AppType app : kAllAppTypes) {
    if (adapter_family_for(app)) routable.insert(app);
  }
  EXPECT_EQ(routable, (std::set<AppType>{AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini,
                                         AppType::GrokBuild, AppType::OpenCode, AppType::OpenClaw, AppType::Hermes}));
  // Several app types share a family: Hermes is served by the Codex adapter and ClaudeDesktop by
  // the Claude one.
  EXPECT_EQ(adapter_family_name(*adapter_family_for(AppType::Hermes)), "Codex");
  EXPECT_EQ(adapter_family_name(*adapter_family_for(AppType::ClaudeDesktop)), "Claude");
  EXPECT_EQ(adapter_family_name(*adapter_family_for(AppType::Gemini)), "Gemini");
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
