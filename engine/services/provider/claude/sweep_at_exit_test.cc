// A program that embeds the engine and ends while a Claude Code switch's tombstone sweep waits or
// runs: returning from main, with or without the engine's shutdown first. The run must end cleanly
// (the test build's sanitizers report a sweep thread that reads what exit has destroyed, and fail
// the run), and the sweep is either done or left whole to the marker for the next run's settle.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/mode/kill_child/run.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::sweep_at_exit {
namespace {

namespace fs = std::filesystem;
using mode::kill_scenario::ChildRun;
using mode::kill_scenario::run_child;

constexpr std::string_view kStart =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example","ANTHROPIC_AUTH_TOKEN":"token-a",)"
    R"("ANTHROPIC_MODEL":"model-a","MY_VAR":"mine"}})";
constexpr std::string_view kBlanked =
    R"({"ANTHROPIC_BASE_URL":"https://b.example","ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_MODEL":"","MY_VAR":"mine"})";
constexpr std::string_view kSwept = R"({"ANTHROPIC_BASE_URL":"https://b.example","MY_VAR":"mine"})";
constexpr std::string_view kMarkerKeys = R"(["ANTHROPIC_AUTH_TOKEN","ANTHROPIC_MODEL"])";

struct ExitCase {
  const char* mode;            // exit_child/main.cc
  bool swept;                  // when the run has ended
  const char* after_shutdown;  // the marker as the engine's shutdown returned; "" without one

  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.mode; }
};

class SweepAtExitTest : public ::testing::TestWithParam<ExitCase> {
 protected:
  ChildRun run(const std::string& mode) { return run_child(VEVODAZ_CLAUDE_EXIT_CHILD, home_.path(), {mode}, true); }
  boost::json::value env() const { return member(home_.path() / ".claude/settings.json", "env"); }
  fs::path marker_path() const { return home_.path() / ".vantrel/vevodaz/claude-tombstones.json"; }
  boost::json::value marker_keys() const { return member(marker_path(), "keys"); }

  // The member `name` of the object in `file`; null when there is none.
  static boost::json::value member(const fs::path& file, std::string_view name) {
    auto parsed = formats::json::parse(::vevodaz::testing::read_file(file).value_or("null"));
    if (!parsed || !parsed->is_object()) return nullptr;
    const boost::json::value* found = parsed->as_object().if_contains(name);
    return found ? *found : boost::json::value(nullptr);
  }

  ::vevodaz::testing::TempHome home_;
};

void expect_clean_end(const ChildRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.text();
  EXPECT_EQ(run.text().find("Sanitizer"), std::string::npos) << run.text();
}

TEST_P(SweepAtExitTest, EndsCleanlyWithTheSweepDoneOrLeftForTheNextRun) {
  const ExitCase& c = GetParam();
  home_.write(".claude/settings.json", kStart);
  const ChildRun ended = run(c.mode);
  expect_clean_end(ended);
  EXPECT_EQ(ended.line("marker after shutdown "), c.after_shutdown) << ended.text();
  if (c.swept) {
    EXPECT_EQ(env(), *formats::json::parse(kSwept));
    EXPECT_FALSE(fs::exists(marker_path()));
    return;
  }
  EXPECT_EQ(env(), *formats::json::parse(kBlanked));
  EXPECT_EQ(marker_keys(), *formats::json::parse(kMarkerKeys));
  // What the run left, the next run's settle finishes.
  expect_clean_end(run("settle"));
  EXPECT_EQ(env(), *formats::json::parse(kSwept));
  EXPECT_FALSE(fs::exists(marker_path()));
}

INSTANTIATE_TEST_SUITE_P(Modes, SweepAtExitTest,
                         ::testing::Values(ExitCase{"due", true, ""}, ExitCase{"later", false, ""},
                                           ExitCase{"load-later", false, ""},
                                           ExitCase{"shutdown", false, "yes"},
                                           ExitCase{"due-shutdown", true, "no"}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace vevodaz::services::provider::sweep_at_exit
