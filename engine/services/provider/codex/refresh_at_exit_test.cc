// A program that embeds the engine and returns from main while a background refresh of the Codex
// official model list waits for the backend's answer (exit_child/main.cc). The run must end cleanly
// (the test build's sanitizers report a refresh that reads what exit has destroyed, and fail the
// run), the refresh cut short before the answer came: the cached list stays as it was.
#include <string>

#include <gtest/gtest.h>

#include "engine/mode/kill_child/run.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::codex_refresh_at_exit {
namespace {

using mode::kill_scenario::ChildRun;
using mode::kill_scenario::run_child;

constexpr std::string_view kCacheFile = ".vantrel/vevodaz/codex-official-models.json";
// An hour and more old for the child's clock.
constexpr std::string_view kOldList =
    R"({"acc-1|sub:user-1":{"client_version":"0.41.0","models":[{"slug":"gpt-5","visibility":"list",)"
    R"("base_instructions":"be brief"}],"fetched_at":1000}})";

TEST(RefreshAtExitTest, EndsCleanlyWithTheRefreshCutShort) {
  ::vevodaz::testing::TempHome home;
  home.write(kCacheFile, kOldList);
  const ChildRun ended = run_child(VEVODAZ_CODEX_EXIT_CHILD, home.path(), {"exit"}, true);
  EXPECT_EQ(ended.exit_code, 0) << ended.text();
  EXPECT_EQ(ended.text().find("Sanitizer"), std::string::npos) << ended.text();
  EXPECT_EQ(ended.line("refresh "), "in flight") << ended.text();
  EXPECT_EQ(::vevodaz::testing::read_file(home.path() / kCacheFile), std::string(kOldList));
}

}  // namespace
}  // namespace vevodaz::services::provider::codex_refresh_at_exit
