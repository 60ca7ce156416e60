#include "engine/services/provider/claude/direct.h"

#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/live/project/claude.h"
#include "engine/mode/state.h"
#include "engine/settings/accessors.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

Provider claude_provider(std::string id, std::string_view settings) {
  Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.settings_config = parse(settings);
  return p;
}

class ClaudeDirectTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    claude_direct::use_manual_time_for_testing();
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    // The settings store is process-wide: start each test with no pointer.
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::nullopt).has_value());
    for (const auto* p : {&a_, &b_, &c_}) ASSERT_TRUE(db_->save_provider(AppType::Claude, *p).has_value());
  }
  void TearDown() override {
    // Nothing scheduled by this test outlives its home.
    EXPECT_TRUE(claude_direct::settle_claude_tombstones().has_value());
  }

  fs::path settings_path() const { return home_.path() / ".claude" / "settings.json"; }
  fs::path marker_path() const { return mode::state::engine_dir() / "claude-tombstones.json"; }
  json::value settings() const { return parse(::vevodaz::testing::read_file(settings_path()).value_or("null")); }
  json::value env() const { return settings().at("env"); }

  // Sweeps due by now have run.
  void pass(std::chrono::milliseconds by) {
    claude_direct::advance_manual_time_for_testing(by);
    claude_direct::wait_for_due_sweeps_for_testing();
  }

  void start_with_a() {
    home_.write(".claude/settings.json",
                "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\"Bash\"]\n  },\n  \"env\": {\n"
                "    \"ANTHROPIC_BASE_URL\": \"https://a.example\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"token-a\",\n"
                "    \"ANTHROPIC_MODEL\": \"model-a\",\n    \"AWS_REGION\": \"eu\",\n    \"MY_VAR\": \"mine\"\n  }\n}\n");
    fs::permissions(settings_path(), fs::perms(0644));
  }

  std::shared_ptr<database::Database> db_;
  Provider a_ = claude_provider("a", R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example","ANTHROPIC_AUTH_TOKEN":"token-a",
      "ANTHROPIC_MODEL":"model-a","AWS_REGION":"eu"}})");
  Provider b_ = claude_provider("b", R"({"env":{"ANTHROPIC_BASE_URL":"https://b.example","ANTHROPIC_API_KEY":"key-b"}})");
  Provider c_ = claude_provider("c", R"({"env":{"ANTHROPIC_BASE_URL":"https://c.example","ANTHROPIC_MODEL":"model-c"}})");
};

TEST_F(ClaudeDirectTest, SwitchLeavesTombstonesThatTheSweepDeletes) {
  start_with_a();
  auto report = claude_direct::write(*db_, &a_, b_, "b");
  ASSERT_TRUE(report.has_value()) << report.error().to_string();

  EXPECT_GOLDEN(settings_path(), "provider/claude/testdata/switch_a_to_b.json", 0600);
  EXPECT_GOLDEN(marker_path(), "provider/claude/testdata/tombstones_a_to_b.json", std::nullopt);
  EXPECT_EQ(settings::get_current_provider(AppType::Claude), "b");
  EXPECT_EQ(db_->get_current_provider(AppType::Claude).value(), "b");
  EXPECT_EQ(claude_direct::scheduled_count_for_testing(), 1u);

  pass(9s);
  EXPECT_TRUE(env().as_object().contains("ANTHROPIC_AUTH_TOKEN"));
  pass(1s);
  EXPECT_EQ(formats::json::write_compact(env()).value(),
            R"({"ANTHROPIC_BASE_URL":"https://b.example","MY_VAR":"mine","ANTHROPIC_API_KEY":"key-b"})");
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_EQ(claude_direct::scheduled_count_for_testing(), 0u);
  EXPECT_EQ(::vevodaz::testing::file_mode(settings_path()), 0600u);
}

TEST_F(ClaudeDirectTest, ASecondSwitchInTheWindowTakesOverTheTombstones) {
  start_with_a();
  ASSERT_TRUE(claude_direct::write(*db_, &a_, b_, "b").has_value());
  pass(5s);
  ASSERT_TRUE(claude_direct::write(*db_, &b_, c_, "c").has_value());
  // ANTHROPIC_MODEL is set again and leaves the marker; the key of b joins it.
  auto marker = claude_direct::read_marker(mode::state::engine_dir());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->keys, (std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}));
  EXPECT_EQ(marker->written_at_ms, 1704067205000u);

  pass(5s);  // the first sweep is due and skipped: a later write owns the tombstones
  EXPECT_EQ(formats::json::write_compact(env()).value(),
            R"({"ANTHROPIC_BASE_URL":"https://c.example","ANTHROPIC_MODEL":"model-c","MY_VAR":"mine",)"
            R"("ANTHROPIC_API_KEY":""})");
  pass(5s);
  EXPECT_EQ(formats::json::write_compact(env()).value(),
            R"({"ANTHROPIC_BASE_URL":"https://c.example","ANTHROPIC_MODEL":"model-c","MY_VAR":"mine"})");
  EXPECT_FALSE(fs::exists(marker_path()));
}

TEST_F(ClaudeDirectTest, SettleSweepsAtOnceAndTheThreadFindsNothingLater) {
  start_with_a();
  ASSERT_TRUE(claude_direct::write(*db_, &a_, b_, "b").has_value());
  ASSERT_TRUE(claude_direct::settle_claude_tombstones().has_value());
  EXPECT_FALSE(env().as_object().contains("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_EQ(claude_direct::scheduled_count_for_testing(), 0u);
  // The key is blank again (another writer): a sweep that ran now would delete it, and the
  // sleeping thread, whose sweep the settle took, must not.
  home_.write(".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":""}})");
  pass(10s);
  EXPECT_TRUE(env().as_object().contains("ANTHROPIC_AUTH_TOKEN"));
}

TEST_F(ClaudeDirectTest, ADeletedSettingsFileIsNotCreatedBySweep) {
  start_with_a();
  ASSERT_TRUE(claude_direct::write(*db_, &a_, b_, "b").has_value());
  fs::remove(settings_path());
  pass(10s);
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(fs::exists(marker_path()));
}

TEST_F(ClaudeDirectTest, DetachDeletesOutrightAndRecordsNothing) {
  start_with_a();
  auto patch = live::project::claude::direct_patch(live::project::ClaudeProjection::of(a_.settings_config), {});
  ASSERT_TRUE(claude_direct::run(*db_, "detach", patch, mode::PendingTarget{}).has_value());
  EXPECT_EQ(formats::json::write_compact(env()).value(), R"({"MY_VAR":"mine"})");
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_EQ(claude_direct::scheduled_count_for_testing(), 0u);
}

TEST_F(ClaudeDirectTest, AnUnreadableMarkerIsIgnoredAndReplaced) {
  start_with_a();
  home_.write(".vantrel/vevodaz/claude-tombstones.json", "{not json");
  EXPECT_FALSE(claude_direct::read_marker(mode::state::engine_dir()).has_value());
  ASSERT_TRUE(claude_direct::write(*db_, &a_, b_, "b").has_value());
  auto marker = claude_direct::read_marker(mode::state::engine_dir());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->keys, (std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL"}));
}

TEST_F(ClaudeDirectTest, BadSettingsFileWritesNothing) {
  struct Case {
    std::string bytes;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"[1]\n", "live.shape_error"},
      {"{\"env\": 5}", "live.shape_error"},
      {"{\"env\": {", "live.parse_error"},
      {"{\"a\": \"\xff\"}", "live.parse_error"},
  };
  for (const auto& c : cases) {
    home_.write(".claude/settings.json", c.bytes);
    auto report = claude_direct::write(*db_, &a_, b_, "b");
    ASSERT_FALSE(report.has_value()) << c.bytes;
    EXPECT_EQ(report.error().key(), c.key) << report.error().to_string();
    EXPECT_EQ(::vevodaz::testing::read_file(settings_path()), c.bytes);
    EXPECT_FALSE(fs::exists(marker_path()));
    EXPECT_EQ(settings::get_current_provider(AppType::Claude), std::nullopt);
    EXPECT_EQ(db_->get_current_provider(AppType::Claude).value(), std::nullopt);
  }
}

TEST_F(ClaudeDirectTest, AFailedWriteMakesEarlierSweepsStandDown) {
  start_with_a();
  ASSERT_TRUE(claude_direct::write(*db_, &a_, b_, "b").has_value());
  const std::string blanked = ::vevodaz::testing::read_file(settings_path()).value();
  const std::string marker = ::vevodaz::testing::read_file(marker_path()).value();
  // Someone breaks the file; the next write fails and the scheduled sweep must not run its edit.
  home_.write(".claude/settings.json", "{\"env\": 1}");
  ASSERT_FALSE(claude_direct::write(*db_, &b_, c_, "c").has_value());
  // The failed write would have set ANTHROPIC_MODEL again; it did not, so its tombstone stays.
  EXPECT_EQ(::vevodaz::testing::read_file(marker_path()), marker);
  home_.write(".claude/settings.json", blanked);
  pass(10s);
  EXPECT_EQ(::vevodaz::testing::read_file(settings_path()), blanked);
  // The marker still names every key for the next successful write or settle.
  auto kept = claude_direct::read_marker(mode::state::engine_dir());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->keys, (std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL"}));
}

// A stop and a schedule that overlap agree on which threads the stop ends: whatever runs at the
// other's seam, the stop never waits for a sweep that falls due after it began, and a sweep either
// runs when due or is left to the marker, never ended unjoined.
class OverlappingStopTest : public ClaudeDirectTest {
 protected:
  // Runs `action` once, at the first time a schedule or a stop reaches `step`.
  void at_step(claude_direct::SweepStep step, std::function<void()> action) {
    claude_direct::set_sweep_seam_for_testing([step, action = std::move(action), done = false](
                                                  claude_direct::SweepStep at) mutable {
      if (at != step || done) return;
      done = true;
      action();
    });
  }
  void TearDown() override {
    claude_direct::set_sweep_seam_for_testing(nullptr);
    ClaudeDirectTest::TearDown();
  }
  bool blanked() { return env().as_object().contains("ANTHROPIC_AUTH_TOKEN"); }
};

TEST_F(OverlappingStopTest, AStopBeforeTheSweepThreadStartsLeavesASweepThatRunsWhenDue) {
  start_with_a();
  at_step(claude_direct::SweepStep::ThreadNotStarted, [] { claude_direct::stop_sweeps(); });
  ASSERT_TRUE(claude_direct::write(*db_, &a_, b_, "b").has_value());
  EXPECT_EQ(claude_direct::scheduled_count_for_testing(), 1u);
  EXPECT_EQ(claude_direct::waiting_sweeps_for_testing(), 1u)
      << "the stop that returned before the sweep's thread started ended it";
  pass(claude_direct::kSweepDelay);
  EXPECT_FALSE(blanked());
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_EQ(claude_direct::scheduled_count_for_testing(), 0u);
}

// A sweep whose thread finds at one look that it is due and that a stop came runs: the stop ends
// only the waits of sweeps not yet due. The sweep's thread is held before its first look until the
// stop has raised its count, and its due time has come by then.
TEST_F(OverlappingStopTest, ASweepDueAsTheStopComesStillRuns) {
  start_with_a();
  std::promise<void> held, stopped;
  std::shared_future<void> go = stopped.get_future().share();
  claude_direct::set_sweep_seam_for_testing([&held, &stopped, go](claude_direct::SweepStep at) {
    if (at == claude_direct::SweepStep::ThreadNotLooked) {
      held.set_value();
      go.wait();
    } else if (at == claude_direct::SweepStep::ThreadsNotJoined) {
      stopped.set_value();
    }
  });
  ASSERT_TRUE(claude_direct::write(*db_, &a_, b_, "b").has_value());
  held.get_future().wait();
  claude_direct::advance_manual_time_for_testing(claude_direct::kSweepDelay);
  claude_direct::stop_sweeps();
  EXPECT_FALSE(blanked()) << "the stop ended a sweep that was due";
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_EQ(claude_direct::scheduled_count_for_testing(), 0u);
}

TEST_F(OverlappingStopTest, ASwitchWhileAStopJoinsLeavesItsSweepToTheMarker) {
  start_with_a();
  at_step(claude_direct::SweepStep::ThreadsNotJoined, [this] {
    ASSERT_TRUE(claude_direct::write(*db_, &a_, b_, "b").has_value());
    // The sweep falls due before the stop has joined its threads: a stop that waited for it would
    // see it run.
    claude_direct::advance_manual_time_for_testing(claude_direct::kSweepDelay);
  });
  claude_direct::stop_sweeps();
  // A sweep thread started for that switch, which the stop did not take, would have run by now.
  claude_direct::wait_for_due_sweeps_for_testing();
  EXPECT_TRUE(blanked()) << "the switch during the stop started a sweep that ran";
  EXPECT_TRUE(fs::exists(marker_path()));
  EXPECT_EQ(claude_direct::scheduled_count_for_testing(), 1u);
  // What the stop left, a settle finishes.
  ASSERT_TRUE(claude_direct::settle_claude_tombstones().has_value());
  EXPECT_FALSE(blanked());
  EXPECT_FALSE(fs::exists(marker_path()));
}

}  // namespace
}  // namespace vevodaz::services::provider
