// Claude Code's connect and disconnect killed at every step of the write journal: the application
// dies (SIGKILL) in the middle of the page's command, starts again and runs the next commands. The
// user's own provider ("default", imported from their settings.json at the first opening), the
// settings.json a disconnect leaves and the engine folder must be what they are without the kill:
// never a plan of ours in the user's row, never a temporary file left behind.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "testing/temp_home.h"
#include "tool-config/kill_child/harness.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using kill_test::Baseline;
using kill_test::ChildRun;
using ::vevodaz::testing::read_file;

constexpr std::string_view kKillUsersSettings = R"({
  "env": {
    "ANTHROPIC_BASE_URL": "https://user-own.example/anthropic",
    "ANTHROPIC_AUTH_TOKEN": "user-own-token",
    "MY_VAR": "1"
  },
  "permissions": {"allow": ["Bash"]},
  "theme": "dark"
}
)";

std::string kill_plan(std::string_view key) {
  return std::string(R"({"tool":"claude-code","name":"vantrel","baseUrl":"https://api.vantrel.example/anthropic",)") +
         R"("apiKey":")" + std::string(key) +
         R"(","models":["main-model","fast-model"],"model":"main-model","fastModel":"fast-model","note":"plan"})";
}

const std::vector<std::string> kKillReport = {"report", "claude"};

std::vector<std::string> with_more(std::vector<std::string> commands, const std::vector<std::string>& more) {
  commands.insert(commands.end(), more.begin(), more.end());
  return commands;
}

const std::vector<std::string> kKillImport1 = {"apply", kill_plan("sk-kill-0001-abcdef")};
const std::vector<std::string> kKillImport2 = {"apply", kill_plan("sk-kill-0002-abcdef")};
const std::vector<std::string> kKillImport3 = {"apply", kill_plan("sk-kill-0003-abcdef")};
const std::vector<std::string> kKillDisconnect = {"disconnect", "claude-code"};

class ClaudeKillTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // A home with the user's settings.json, opened once (the opening imports them as "default"),
  // then given `commands`.
  fs::path prepared(kill_test::KillHomes& homes, const std::vector<std::string>& commands) {
    fs::path home = homes.fresh("prepared");
    kill_test::home_write(home, ".claude/settings.json", kKillUsersSettings);
    const ChildRun first = kill_test::run(home, 0, with_more(kKillReport, commands));
    EXPECT_EQ(first.exit_code, 0) << first.text();
    EXPECT_TRUE(first.text().find("row default default ") != std::string::npos) << first.text();
    for (const auto& r : kill_test::lines_of(first, "result ")) EXPECT_EQ(r, "result ok") << first.text();
    return home;
  }

  // Kills `killed` at every step, then runs `next` (which ends with a disconnect) and a report.
  void kill_at_every_step(const std::string& name, const std::vector<std::string>& before,
                          const std::vector<std::string>& killed, const std::vector<std::string>& next) {
    kill_test::KillHomes homes(name);
    const fs::path home = prepared(homes, before);
    const Baseline base = kill_test::at_every_step(
        homes, home, killed, with_more(next, kKillReport),
        [&](const fs::path& h, const ChildRun& after, const Baseline& b, const std::string& where) {
          EXPECT_EQ(kill_test::lines_of(after, "result "), kill_test::lines_of(b.next, "result ")) << where << "\n" << after.text();
          EXPECT_EQ(kill_test::lines_of(after, "row default "), kill_test::lines_of(b.next, "row default ")) << where << "\n" << after.text();
          EXPECT_EQ(kill_test::row_names(after), kill_test::row_names(b.next)) << where << "\n" << after.text();
          EXPECT_EQ(after.line("current "), b.next.line("current ")) << where;
          EXPECT_EQ(read_file(h / ".claude/settings.json"), read_file(b.home / ".claude/settings.json")) << where;
          const auto names = kill_test::names_in(h / ".vantrel/vevodaz");
          for (const auto& n : names) EXPECT_EQ(n.find(".tmp."), std::string::npos) << where << ": " << n;
          EXPECT_EQ(names, kill_test::names_in(b.home / ".vantrel/vevodaz")) << where;
        });

    // Without a kill the user's provider survives whole: its row holds their own endpoint and
    // token, and the disconnect gives their settings back.
    const auto row = kill_test::lines_of(base.next, "row default default ");
    ASSERT_EQ(row.size(), 1u) << base.next.text();
    EXPECT_NE(row[0].find("\"ANTHROPIC_AUTH_TOKEN\":\"user-own-token\""), std::string::npos) << row[0];
    EXPECT_EQ(base.next.line("current "), "default");
    const auto settings = read_file(base.home / ".claude/settings.json");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(*formats::json::parse(*settings), *formats::json::parse(kKillUsersSettings)) << *settings;
  }
};

TEST_F(ClaudeKillTest, AFirstConnectKilledAtEveryStepThenConnectAndDisconnect) {
  kill_at_every_step("first-import", {}, kKillImport1, with_more(kKillImport3, kKillDisconnect));
}

TEST_F(ClaudeKillTest, ASecondConnectKilledAtEveryStepThenConnectAndDisconnect) {
  kill_at_every_step("second-import", kKillImport1, kKillImport2, with_more(kKillImport3, kKillDisconnect));
}

TEST_F(ClaudeKillTest, AConnectKilledAtEveryStepThenDisconnect) {
  kill_at_every_step("import-disconnect", kKillImport1, kKillImport2, kKillDisconnect);
}

TEST_F(ClaudeKillTest, ADisconnectKilledAtEveryStepThenDisconnectAgain) {
  kill_at_every_step("disconnect-again", kKillImport1, kKillDisconnect, kKillDisconnect);
}

TEST_F(ClaudeKillTest, ADisconnectKilledAtEveryStepThenConnectAndDisconnect) {
  kill_at_every_step("disconnect-import", kKillImport1, kKillDisconnect, with_more(kKillImport3, kKillDisconnect));
}

}  // namespace
}  // namespace vevodaz::tool_config
