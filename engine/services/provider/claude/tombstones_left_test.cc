// Tombstones an earlier run left: the application was killed (or quit) after a switch blanked
// keys in Claude Code's settings.json and before their sweep, so this run has no sweep waiting,
// only the marker. The settle finishes them, unless the journal still holds an unfinished Claude
// write (which owns the file until it is recovered).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/mode/state.h"
#include "engine/services/provider/claude/direct.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlanked =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://user.example","ANTHROPIC_MODEL":"","ANTHROPIC_SMALL_FAST_MODEL":"mine","MY_VAR":""},"theme":"dark"})";
constexpr std::string_view kLeftMarker = R"({"keys":["ANTHROPIC_MODEL","ANTHROPIC_SMALL_FAST_MODEL"],"writtenAtMs":1})";

class TombstonesLeftTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    claude_direct::use_manual_time_for_testing();
    // Nothing of this process waits (earlier tests settled theirs).
    ASSERT_TRUE(claude_direct::settle_claude_tombstones().has_value());
    ASSERT_EQ(claude_direct::scheduled_count_for_testing(), 0u);
    home_.write(".claude/settings.json", kBlanked);
    home_.write(".vantrel/vevodaz/claude-tombstones.json", kLeftMarker);
  }
  fs::path settings_path() const { return home_.path() / ".claude/settings.json"; }
  fs::path marker_path() const { return mode::state::engine_dir() / claude_direct::kMarkerFile; }
};

TEST_F(TombstonesLeftTest, TheSettleSweepsAMarkerAnEarlierRunLeft) {
  ASSERT_TRUE(claude_direct::settle_claude_tombstones().has_value());
  const auto text = ::vevodaz::testing::read_file(settings_path());
  ASSERT_TRUE(text.has_value());
  // Only the blanks the marker names go: a listed key set again since, and a blank it does not
  // list, stay.
  EXPECT_EQ(*formats::json::parse(*text),
            *formats::json::parse(
                R"({"env":{"ANTHROPIC_BASE_URL":"https://user.example","ANTHROPIC_SMALL_FAST_MODEL":"mine","MY_VAR":""},"theme":"dark"})"));
  EXPECT_FALSE(fs::exists(marker_path()));
}

TEST_F(TombstonesLeftTest, AnUnfinishedClaudeWriteKeepsThemForItsRecovery) {
  home_.write(".vantrel/vevodaz/live-state.json",
              R"({"version":1,"apps":{"claude":{"pending":{"op":"switch","files":[],"target":{}}}}})");
  ASSERT_TRUE(claude_direct::settle_claude_tombstones().has_value());
  EXPECT_EQ(::vevodaz::testing::read_file(settings_path()), std::string(kBlanked));
  EXPECT_EQ(::vevodaz::testing::read_file(marker_path()), std::string(kLeftMarker));
}

}  // namespace
}  // namespace vevodaz::services::provider
