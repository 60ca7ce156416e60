// Codex's connect and disconnect killed at every step of the write journal, over a user signed in
// to Codex with an API key beside a provider of their own: the application dies (SIGKILL) in the
// middle of the page's command, starts again and runs the next commands. The user's own provider
// ("default", imported from their config.toml and auth.json at the first opening), the config.toml
// and auth.json a disconnect leaves, and the engine folder must be what they are without the kill:
// never a plan of ours in the user's row, the login back byte for byte, no temporary file left.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_home.h"
#include "tool-config/kill_child/harness.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using kill_test::Baseline;
using kill_test::ChildRun;
using ::vevodaz::testing::read_file;

constexpr std::string_view kKillUsersConfig =
    "# my codex\nmodel = \"gpt-5.5\"\nmodel_provider = \"mine\"  # my relay\n\n"
    "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\nenv_key = \"MINE_KEY\"\n";

constexpr std::string_view kKillUsersLogin =
    "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-user-own-openai-apikey-0001\"\n}";

std::string codex_kill_plan(std::string_view key) {
  return std::string(R"({"tool":"codex","name":"vantrel","baseUrl":"https://api.vantrel.example/v1",)") +
         R"("apiKey":")" + std::string(key) + R"(","models":["glm-4.6","gpt-5.5"],"model":"glm-4.6","note":"plan"})";
}

const std::vector<std::string> kCodexReport = {"report", "codex"};
const std::vector<std::string> kCodexImport1 = {"apply", codex_kill_plan("sk-kill-0001-abcdef")};
const std::vector<std::string> kCodexImport2 = {"apply", codex_kill_plan("sk-kill-0002-abcdef")};
const std::vector<std::string> kCodexImport3 = {"apply", codex_kill_plan("sk-kill-0003-abcdef")};
const std::vector<std::string> kCodexDisconnect = {"disconnect", "codex"};

std::vector<std::string> codex_then(std::vector<std::string> commands, const std::vector<std::string>& more) {
  commands.insert(commands.end(), more.begin(), more.end());
  return commands;
}

class CodexKillTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // A home with the user's config.toml and auth.json, opened once (the opening imports them as
  // "default"), then given `commands`.
  fs::path prepared(kill_test::KillHomes& homes, const std::vector<std::string>& commands) {
    fs::path home = homes.fresh("prepared");
    kill_test::home_write(home, ".codex/config.toml", kKillUsersConfig);
    kill_test::home_write(home, ".codex/auth.json", kKillUsersLogin);
    const ChildRun first = kill_test::run(home, 0, codex_then(kCodexReport, commands));
    EXPECT_EQ(first.exit_code, 0) << first.text();
    EXPECT_NE(first.text().find("row default default "), std::string::npos) << first.text();
    for (const auto& r : kill_test::lines_of(first, "result ")) EXPECT_EQ(r, "result ok") << first.text();
    return home;
  }

  // Kills `killed` at every step, then runs `next` (which ends with a disconnect) and a report.
  void kill_at_every_step(const std::string& name, const std::vector<std::string>& before,
                          const std::vector<std::string>& killed, const std::vector<std::string>& next) {
    kill_test::KillHomes homes("codex-" + name);
    const fs::path home = prepared(homes, before);
    const Baseline base = kill_test::at_every_step(
        homes, home, killed, codex_then(next, kCodexReport),
        [&](const fs::path& h, const ChildRun& after, const Baseline& b, const std::string& where) {
          EXPECT_EQ(kill_test::lines_of(after, "result "), kill_test::lines_of(b.next, "result ")) << where << "\n"
                                                                                           << after.text();
          EXPECT_EQ(kill_test::lines_of(after, "row default "), kill_test::lines_of(b.next, "row default ")) << where;
          EXPECT_EQ(kill_test::row_names(after), kill_test::row_names(b.next)) << where << "\n" << after.text();
          EXPECT_EQ(after.line("current "), b.next.line("current ")) << where;
          EXPECT_EQ(read_file(h / ".codex/config.toml"), read_file(b.home / ".codex/config.toml")) << where;
          EXPECT_EQ(read_file(h / ".codex/auth.json"), read_file(b.home / ".codex/auth.json")) << where;
          for (const fs::path dir : {h / ".vantrel/vevodaz", h / ".codex"}) {
            const auto names = kill_test::names_in(dir);
            for (const auto& n : names) EXPECT_EQ(n.find(".tmp."), std::string::npos) << where << ": " << n;
          }
          EXPECT_EQ(kill_test::names_in(h / ".vantrel/vevodaz"), kill_test::names_in(b.home / ".vantrel/vevodaz"))
              << where;
          EXPECT_EQ(kill_test::names_in(h / ".codex"), kill_test::names_in(b.home / ".codex")) << where;
        });

    // Without a kill the user's provider survives whole: its row holds their own table and login,
    // and the disconnect gives the login back byte for byte and their provider back.
    const auto row = kill_test::lines_of(base.next, "row default default ");
    ASSERT_EQ(row.size(), 1u) << base.next.text();
    EXPECT_NE(row[0].find("sk-user-own-openai-apikey-0001"), std::string::npos) << row[0];
    EXPECT_EQ(row[0].find("sk-kill-"), std::string::npos) << row[0];
    EXPECT_EQ(base.next.line("current "), "default");
    EXPECT_EQ(read_file(base.home / ".codex/auth.json"), std::string(kKillUsersLogin));
    EXPECT_EQ(read_file(base.home / ".codex/config.toml"), std::string(kKillUsersConfig));
  }
};

TEST_F(CodexKillTest, AFirstConnectKilledAtEveryStepThenConnectAndDisconnect) {
  kill_at_every_step("first-import", {}, kCodexImport1, codex_then(kCodexImport3, kCodexDisconnect));
}

TEST_F(CodexKillTest, AConnectKilledAtEveryStepThenDisconnect) {
  kill_at_every_step("import-disconnect", kCodexImport1, kCodexImport2, kCodexDisconnect);
}

TEST_F(CodexKillTest, ADisconnectKilledAtEveryStepThenDisconnectAgain) {
  kill_at_every_step("disconnect-again", kCodexImport1, kCodexDisconnect, kCodexDisconnect);
}

}  // namespace
}  // namespace vevodaz::tool_config
