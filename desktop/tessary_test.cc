#include "desktop/tessary.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/mode/controller/controller.h"
#include "engine/mode/current.h"
#include "engine/proxy/resilience/failover_switch.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
#include "testing/fake_program.h"
#include "testing/io_runner.h"
#include "testing/temp_home.h"

namespace vevodaz::desktop {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using tool_config::Tool;
using tool_config::ToolConfigError;
using tool_config::ToolResult;

// A ToolPort whose answers the test sets; it records overlapping calls.
class FakePort : public tool_config::ToolPort {
 public:
  std::function<ToolResult<void>(const json::value&)> apply = [](const json::value&) -> ToolResult<void> {
    return {};
  };
  std::function<ToolResult<void>(std::string_view)> disconnect_fn = [](std::string_view) -> ToolResult<void> {
    return {};
  };
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  ToolResult<void> run_apply(const json::value& plan) override {
    Guard g(*this);
    return apply(plan);
  }
  json::value read_statuses() override {
    Guard g(*this);
    return json::parse(R"([{"tool":"claude-code"}])");
  }
  ToolResult<void> run_disconnect(std::string_view tool) override {
    Guard g(*this);
    return disconnect_fn(tool);
  }
  ToolResult<bool> run_resume_local_route() override { return false; }

 private:
  struct Guard {
    explicit Guard(FakePort& p) : p(p) {
      if (p.inside.fetch_add(1) != 0) p.overlapped = true;
    }
    ~Guard() { p.inside.fetch_sub(1); }
    FakePort& p;
  };
};

WireResult run(tessary::BlockingPool& pool, std::shared_ptr<TessaryPort> port,
               std::function<WireResult(TessaryPort&)> job) {
  std::promise<WireResult> done;
  auto f = done.get_future();
  tessary::off_the_ui_thread(pool, std::move(port), std::move(job),
                             [&done](WireResult r) { done.set_value(std::move(r)); });
  return f.get();
}

std::string text(const json::value& v) { return json::serialize(v); }

TEST(TessaryPort, EmptyPortAnswersUnavailableForEveryCommand) {
  tessary::BlockingPool pool(2);
  auto port = std::make_shared<TessaryPort>();
  const std::string want = R"({"code":"tool_config_failed","message":"tool config port is unavailable"})";
  std::function<WireResult(TessaryPort&)> jobs[] = {
      [](TessaryPort& p) { return p.statuses(); },
      [](TessaryPort& p) { return p.apply(json::value(nullptr)); },
      [](TessaryPort& p) { return p.disconnect("vs-code"); },
      [](TessaryPort& p) { return p.resume_local_route(); },
  };
  for (auto& job : jobs) {
    auto r = run(pool, port, job);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), want);
  }
}

TEST(TessaryPort, ResultsAndErrorsInWireForm) {
  tessary::BlockingPool pool(2);
  auto fake = std::make_unique<FakePort>();
  fake->apply = [](const json::value& plan) -> ToolResult<void> {
    if (plan.is_null()) return std::unexpected(ToolConfigError::invalid_plan("tool"));
    return std::unexpected(ToolConfigError::conflict(Tool::OpenCode, {"m1", "m2"}));
  };
  auto port = std::make_shared<TessaryPort>(std::move(fake));

  auto statuses = run(pool, port, [](TessaryPort& p) { return p.statuses(); });
  ASSERT_TRUE(statuses);
  EXPECT_EQ(text(*statuses), R"([{"tool":"claude-code"}])");

  auto ok = run(pool, port, [](TessaryPort& p) { return p.disconnect("vs-code"); });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());

  auto invalid = run(pool, port, [](TessaryPort& p) { return p.apply(json::value(nullptr)); });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(text(invalid.error()), R"({"code":"invalid_plan","message":"the import plan has no usable `tool`"})");

  auto conflict = run(pool, port, [](TessaryPort& p) { return p.apply(json::parse("{}")); });
  ASSERT_FALSE(conflict);
  const auto& o = conflict.error().as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.begin()[0].key(), "code");
  EXPECT_EQ(o.begin()[1].key(), "message");
  EXPECT_EQ(o.begin()[2].key(), "models");
  EXPECT_EQ(text(o.at("models")), R"(["m1","m2"])");
}

TEST(TessaryPort, AnEscapedFailureBreaksTheLockForGood) {
  tessary::BlockingPool pool(2);
  auto fake = std::make_unique<FakePort>();
  fake->disconnect_fn = [](std::string_view) -> ToolResult<void> { throw std::runtime_error("boom"); };
  auto port = std::make_shared<TessaryPort>(std::move(fake));

  auto first = run(pool, port, [](TessaryPort& p) { return p.disconnect("x"); });
  ASSERT_FALSE(first);
  EXPECT_EQ(text(first.error()), R"({"code":"tool_config_failed","message":"tool config task did not finish"})");
  for (int i = 0; i < 2; ++i) {
    auto later = run(pool, port, [](TessaryPort& p) { return p.statuses(); });
    ASSERT_FALSE(later);
    EXPECT_EQ(text(later.error()), R"({"code":"tool_config_failed","message":"tool config port lock is poisoned"})");
  }
}

TEST(TessaryPort, CallsNeverOverlap) {
  constexpr int kThreads = 8;
  tessary::BlockingPool pool(kThreads);
  auto fake = std::make_unique<FakePort>();
  FakePort* raw = fake.get();
  // The first apply stays inside the port until every pool thread is in a call: the other seven
  // then stand at the port's lock together. Without the lock they would be inside with it, and it
  // leaves as soon as one is seen there.
  std::mutex mutex;
  std::condition_variable changed;
  int in_calls = 0;   // guarded by mutex
  bool held = false;  // guarded by mutex
  fake->apply = [&](const json::value&) -> ToolResult<void> {
    std::unique_lock lock(mutex);
    if (!held) {
      held = true;
      changed.wait(lock, [&] { return in_calls >= kThreads || raw->overlapped.load(); });
    }
    return {};
  };
  auto port = std::make_shared<TessaryPort>(std::move(fake));
  auto count = [&](int by) {
    {
      std::lock_guard lock(mutex);
      in_calls += by;
    }
    changed.notify_all();
  };
  std::vector<std::future<WireResult>> all;
  for (int i = 0; i < 40; ++i) {
    auto p = std::make_shared<std::promise<WireResult>>();
    all.push_back(p->get_future());
    std::function<WireResult(TessaryPort&)> job;
    if (i % 2) {
      job = [count](TessaryPort& t) {
        count(1);
        WireResult r = t.apply(json::parse("{}"));
        count(-1);
        return r;
      };
    } else {
      job = [count](TessaryPort& t) {
        count(1);
        WireResult r = t.statuses();
        count(-1);
        return r;
      };
    }
    tessary::off_the_ui_thread(pool, port, job, [p](WireResult r) { p->set_value(std::move(r)); });
  }
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_FALSE(raw->overlapped.load());
}

// The port the shell opens hands the engine's proxy the shell's handle: the proxy's events reach
// the page, and a failover moves the tool's recorded route and tells the page.
class TessaryOpenTest : public ::vevodaz::testing::TempHomeTest {};

TEST_F(TessaryOpenTest, ProxyEventsReachThePageAndAFailoverIsRecorded) {
  std::mutex mutex;
  std::vector<std::string> page;  // "event payload", guarded by mutex
  auto opened = TessaryPort::open([&](std::string_view event, const json::value& payload) {
    std::lock_guard lock(mutex);
    page.push_back(std::string(event) + " " + json::serialize(payload));
  });
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const std::shared_ptr<AppState> engine = opened->engine;
  ASSERT_TRUE(engine && engine->proxy);
  database::GlobalProxyConfig listen = engine->db->get_global_proxy_config().value();
  listen.listen_address = "127.0.0.1";
  listen.listen_port = 0;
  ASSERT_TRUE(engine->db->update_global_proxy_config(listen).has_value());
  for (const char* id : {"p1", "p2"}) {
    Provider p;
    p.id = id;
    p.name = std::string("Relay ") + id;
    p.settings_config =
        json::parse(R"({"env":{"GEMINI_API_KEY":"sk-gemini","GOOGLE_GEMINI_BASE_URL":"https://gemini.example"}})");
    ASSERT_TRUE(engine->db->save_provider(AppType::Gemini, p).has_value());
  }
  ASSERT_TRUE(engine->db->set_current_provider(AppType::Gemini, "p1").has_value());
  ASSERT_TRUE(settings::set_current_provider(AppType::Gemini, "p1").has_value());

  ::vevodaz::testing::IoRunner io(2);
  const std::optional<std::string> route("p1");
  auto entered = io.run(mode::controller::enter_with_route(*engine, AppType::Gemini, route, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();

  engine->proxy->emit("proxy-loopback-hijacked", json::object{{"appType", "codex"}, {"origin", "http://127.0.0.1:1"}});
  proxy::FailoverSwitchManager switches;
  auto switched = io.run(switches.try_switch(engine->proxy->app_handle(), "gemini", "p2", "Relay p2"));
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_TRUE(*switched);
  EXPECT_EQ(mode::current::mode_state(AppType::Gemini).proxy_route, "p2");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(page, (std::vector<std::string>{
                        R"(proxy-loopback-hijacked {"appType":"codex","origin":"http://127.0.0.1:1"})",
                        R"(provider-switched {"appType":"gemini","providerId":"p2","source":"failover"})"}));
  }
  ASSERT_TRUE(io.run(engine->proxy->stop()).has_value());
}

// A status refresh that waits on the Codex program holds up no other command. Codex's status reads
// the live model catalog back, which needs the program's built-in model list; a new Codex program
// is run once for it, here one that blocks until the test lets it go.
TEST_F(TessaryOpenTest, AStatusReadWaitingOnTheCodexProgramHoldsUpNoOtherCommand) {
  for (const char* path : {"/opt/homebrew/bin/codex", "/usr/local/bin/codex", "/home/linuxbrew/.linuxbrew/bin/codex",
                           "/usr/bin/codex", "/bin/codex", "/Applications"}) {
    ASSERT_FALSE(fs::exists(path)) << path << " exists on this machine; this check needs it absent";
  }
  const fs::path bin = home_.path() / "bin";
  const fs::path runs = home_.path() / "runs";
  const fs::path started = home_.path() / "started";
  const fs::path release = home_.path() / "release";
  const fs::path pid_file = home_.path() / "pid";
  home_.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  auto count_runs = [&] {
    const std::string text = ::vevodaz::testing::read_file(runs).value_or("");
    return std::count(text.begin(), text.end(), 'r');
  };
  // The first Codex lists its models at once.
  ::vevodaz::testing::write_fake_program(
      bin / "codex", "if [ \"$1\" = debug ]; then\n  echo r >> '" + runs.string() +
                         "'\n  echo '{\"models\": [{\"slug\": \"gpt-5.5\", \"base_instructions\": \"a\"}]}'\nfi\n");
  home_.write(".codex/config.toml", "");

  auto opened = TessaryPort::open([](std::string_view, const json::value&) {});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto port = std::make_shared<TessaryPort>(std::move(opened->port));
  tessary::BlockingPool pool(2);
  auto statuses = [](TessaryPort& p) { return p.statuses(); };
  auto codex_state = [](const WireResult& r) -> std::string {
    if (!r) return "error " + text(r.error());
    for (const auto& s : r->as_array()) {
      if (s.at("tool") == "codex") return std::string(s.at("state").as_string());
    }
    return "missing";
  };
  const WireResult applied = run(pool, port, [](TessaryPort& p) {
    return p.apply(json::parse(R"({"tool":"codex","name":"vantrel","baseUrl":"https://api.vantrel.example/v1",
        "apiKey":"sk-codex-5521","models":["gpt-5.5","glm-4.6"],"model":"glm-4.6"})"));
  });
  ASSERT_TRUE(applied.has_value()) << text(applied.error());
  const auto after_import = count_runs();
  EXPECT_EQ(codex_state(run(pool, port, statuses)), "connected");
  EXPECT_EQ(count_runs(), after_import) << "the same Codex is not asked again";

  // A new Codex: it lists its models once the test writes to "release".
  ::vevodaz::testing::write_fake_program(
      bin / "codex", "if [ \"$1\" = debug ]; then\n  echo r >> '" + runs.string() + "'\n  echo $$ > '" + pid_file.string() +
                         "'\n  echo go > '" +
                         started.string() + "'\n  read line < '" + release.string() +
                         "'\n  echo '{\"models\": [{\"slug\": \"gpt-5.5\", \"base_instructions\": \"b\"}]}'\nfi\n");
  // The test holds "release" open from here on, so the line it writes waits in the pipe for the
  // program even when the program has not opened it yet (a pipe nobody holds drops what it held).
  const int release_fd = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(release_fd, 0);
  std::promise<WireResult> status_answer;
  auto status_done = status_answer.get_future();
  tessary::off_the_ui_thread(pool, port, statuses, [&](WireResult r) { status_answer.set_value(std::move(r)); });
  {
    const int fd = ::open(started.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    pollfd ready{fd, POLLIN, 0};
    const int seen = ::poll(&ready, 1, 60'000);
    ::close(fd);
    ASSERT_EQ(seen, 1) << "the new Codex program was never run";
  }

  // While the program runs, a disconnect of another tool gets the port and answers.
  std::promise<WireResult> disconnect_answer;
  auto disconnect_done = disconnect_answer.get_future();
  tessary::off_the_ui_thread(
      pool, port, [](TessaryPort& p) { return p.disconnect("claude-code"); },
      [&](WireResult r) { disconnect_answer.set_value(std::move(r)); });
  // It answers while the program still waits for the test (or for its own time limit, after
  // which it is killed and a port held by the status read would be free again).
  const std::optional<pid_t> program = ::vevodaz::testing::read_pid_file(pid_file);
  ASSERT_TRUE(program.has_value());
  disconnect_done.wait();
  const bool answered_meanwhile = !::vevodaz::testing::process_ends_within(*program, std::chrono::milliseconds(0));

  ASSERT_EQ(::write(release_fd, "\n", 1), 1);
  EXPECT_TRUE(answered_meanwhile) << "the disconnect waited for the Codex program";
  EXPECT_EQ(codex_state(status_done.get()), "connected");
  ::close(release_fd);
  disconnect_done.get();
  EXPECT_EQ(count_runs(), after_import + 1);
  EXPECT_EQ(codex_state(run(pool, port, statuses)), "connected");
  EXPECT_EQ(count_runs(), after_import + 1) << "the new Codex is asked once";
  pool.join();
}

// Two pool threads. The first job of one tool's queue holds its thread until a job of another
// tool has run; the second job of the first tool, handed in before that other job, must wait for
// the first instead of taking the free thread.
TEST(TessaryPort, JobsOfOneToolRunInArrivalOrderBesideOtherTools) {
  tessary::BlockingPool pool(2);
  auto port = std::make_shared<TessaryPort>();
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::promise<void> other_tool_ran;
  std::shared_future<void> released = other_tool_ran.get_future().share();
  std::vector<std::future<void>> done;
  auto submit = [&](std::string_view queue, std::function<void()> body) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    tessary::off_the_ui_thread(
        pool, port,
        [body = std::move(body)](TessaryPort&) -> WireResult {
          body();
          return json::value(nullptr);
        },
        [finished](WireResult) { finished->set_value(); }, queue);
  };
  submit("claude-code", [&] {
    released.wait();
    record("import claude-code");
  });
  submit("claude-code", [&] { record("disconnect claude-code"); });
  submit("codex", [&] {
    record("import codex");
    other_tool_ran.set_value();
  });
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<std::string>{"import codex", "import claude-code", "disconnect claude-code"}));
}

TEST(BlockingPool, DestroyedByOneOfItsOwnJobsItDoesNotWaitForItself) {
  auto* pool = new tessary::BlockingPool(2);
  auto deleted = std::make_shared<std::promise<void>>();
  auto f = deleted->get_future();
  pool->post([pool, deleted] {
    delete pool;
    deleted->set_value();
  });
  // A cap only a fault reaches: a pool joining its own thread would never return.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the pool waited for itself";
}

}  // namespace
}  // namespace vevodaz::desktop
