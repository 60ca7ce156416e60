/*
 * Runs fake tools through a fake login shell in a temporary home, and checks their output, the
 * environment they saw and the error texts. The fixture sets PATH and SHELL but writes neither
 * shell nor tool, so each test supplies the ones it needs. A shell log and marker files show what
 * was started, and pid files show that processes cut off by a deadline really ended. The tool
 * table and the argument check are tested on their own, without processes.
 */
#include "engine/commands/misc/tool_process.h"

#include <gtest/gtest.h>

#include "engine/commands/misc/known_tools.h"
#include "testing/fake_program.h"
#include "testing/temp_home.h"

namespace vevodaz::commands::misc::tool_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::vevodaz::testing::process_ends_within;
using ::vevodaz::testing::read_pid_file;
using ::vevodaz::testing::write_fake_program;

TEST(KnownTools, LookupIsExact) {
  ASSERT_NE(known_tool("codex"), nullptr);
  EXPECT_EQ(known_tool("codex")->display_name, "Codex");
  EXPECT_EQ(known_tool("grok")->npm_package, "@xai-official/grok");
  for (const char* id : {"Codex", " codex", "codex ", "grokbuild", "claude-code", ""}) EXPECT_EQ(known_tool(id), nullptr) << id;
  // Comparing addresses also catches a repeated id, since the lookup could return only one of the
  // two entries.
  for (const auto& tool : TOOLS) EXPECT_EQ(known_tool(tool.id), &tool);
}

TEST(ToolCommandArguments, OnlyPlainWordsPass) {
  const std::vector<std::vector<std::string>> good = {
      {}, {"app-server", "daemon", "restart"}, {"--version"}, {"@scope/pkg:1.0+x_y"}, {"update", "--yes"}};
  // One bad argument spoils the list, as in {"ok", ""}. "--model=x" fails because of its equals
  // sign, whereas an empty list passes, having nothing to refuse.
  const std::vector<std::vector<std::string>> bad = {
      {"a b"}, {"--model=x"}, {"a;b"}, {"$HOME"}, {"'q'"}, {"\"q\""}, {""}, {"ok", ""}, {"\xC3\xBC"}, {"a\nb"},
      {"`id`"}, {"a|b"}, {"~"}, {"*"}};
  for (const auto& args : good) EXPECT_TRUE(valid_tool_command_arguments(args)) << ::testing::PrintToString(args);
  for (const auto& args : bad) EXPECT_FALSE(valid_tool_command_arguments(args)) << ::testing::PrintToString(args);
}

class DetectedToolRunTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"})
      ASSERT_FALSE(fs::exists(fs::path(dir) / "codex")) << "this check needs " << dir << "/codex absent";
    path_bin_ = h() / "pathbin";
    fs::create_directories(path_bin_);
    // /usr/bin and /bin let a fake tool call touch, and /usr/bin also gives the PATH merge a
    // duplicate to remove.
    home_.set_env("PATH", path_bin_.string() + ":/usr/bin:/bin");
    shell_ = h() / "shells" / "sh";
    home_.set_env("SHELL", shell_.string());
    tool_ = h() / ".local/bin/codex";
  }
  fs::path h() const { return home_.path(); }
  // A shell that finds the tool at `tool_` and has "/login/a:/usr/bin" as its PATH; each start
  // is logged.
  void normal_shell() const {
    // The script branches on its second argument, the command text. Locating the tool and reading
    // PATH are separate starts of the shell, and any other command, such as a lookup of another
    // tool, exits with 1.
    write_fake_program(shell_, "echo \"$2\" >> '" + (h() / "shell.log").string() +
                                   "'\n"
                                   "case \"$2\" in\n"
                                   "  'command -v codex') echo '" + tool_.string() + "' ;;\n"
                                   "  /usr/bin/env) echo PATH=/login/a:/usr/bin ;;\n"
                                   "  *) exit 1 ;;\n"
                                   "esac\n");
  }
  fs::path path_bin_;
  fs::path shell_;
  fs::path tool_;
};

TEST_F(DetectedToolRunTest, RunsTheLocatedToolWithTheUsersPathInTheGivenFolder) {
  normal_shell();
  // Exit code 4 is part of the result, not an error of the call: the output is still returned
  // along with the status.
  write_fake_program(tool_, "echo \"$PATH|$(pwd)|$*\"\necho warn >&2\nexit 4\n");
  fs::create_directories(h() / "work");
  auto out = run_detected_tool_command_with_timeout("codex", {"app-server", "daemon", "restart"}, 30s, {}, h() / "work");
  ASSERT_TRUE(out.has_value()) << out.error();
  // The tool's folder comes first, then the login PATH. Of this process's own PATH only pathbin
  // and /bin follow, because /usr/bin is already there.
  EXPECT_EQ(out->stdout_bytes, tool_.parent_path().string() + ":/login/a:/usr/bin:" + path_bin_.string() + ":/bin|" +
                                   (h() / "work").string() + "|app-server daemon restart\n");
  EXPECT_EQ(out->stderr_bytes, "warn\n");
  EXPECT_EQ(out->status.to_string(), "exit status: 4");
  EXPECT_EQ(::vevodaz::testing::read_file(h() / "shell.log"), "command -v codex\n/usr/bin/env\n");
}

TEST_F(DetectedToolRunTest, ExtraEnvironmentComesLastAndAPathPairWins) {
  normal_shell();
  // PATH ends up as /custom, which holds nothing, so the script relies on the builtin echo. EXTRA
  // is given twice and the later value wins.
  write_fake_program(tool_, "echo \"$PATH $EXTRA\"\n");
  auto out = run_detected_tool_command_with_timeout("codex", {}, std::nullopt,
                                                    {{"EXTRA", "one"}, {"PATH", "/custom"}, {"EXTRA", "two"}}, h());
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_bytes, "/custom two\n");
}

TEST_F(DetectedToolRunTest, RefusedRunsStartNothing) {
  // Shell and tool would both work here, so only the checks on id and arguments can stop these
  // calls.
  normal_shell();
  const fs::path marker = h() / "tool-ran";
  write_fake_program(tool_, "touch '" + marker.string() + "'\n");
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Codex", {"--version"}, "Unsupported tool: Codex"},
      {"codex-cli", {}, "Unsupported tool: codex-cli"},
      {"codex", {"exec", "rm -rf ~"}, "Invalid tool command arguments"},
      {"codex", {"--config=evil"}, "Invalid tool command arguments"},
      {"codex", {""}, "Invalid tool command arguments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_detected_tool_command_with_timeout(c.tool, c.args, 30s, {}, h()), std::unexpected(c.error));
  }
  EXPECT_FALSE(fs::exists(h() / "shell.log")) << "a shell was started";
  EXPECT_FALSE(fs::exists(marker)) << "the tool was started";
}

TEST_F(DetectedToolRunTest, ADeadlineSpentWhileLocatingEndsTheRun) {
  const fs::path pid_file = h() / "shell.pid";
  write_fake_program(shell_, "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30\n");
  const fs::path marker = h() / "tool-ran";
  write_fake_program(tool_, "touch '" + marker.string() + "'\n");
  // Locating uses up the whole 300ms, so the call ends with the shell's timeout and never gets as
  // far as the tool.
  EXPECT_EQ(run_detected_tool_command_with_timeout("codex", {"--version"}, 300ms, {}, h()),
            std::unexpected(std::string("Command timed out after 0s")));
  EXPECT_FALSE(fs::exists(marker)) << "the tool was started";
  auto pid = read_pid_file(pid_file);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(process_ends_within(*pid, 10s));
}

TEST_F(DetectedToolRunTest, AToolThatOutlivesTheDeadlineIsKilledWithItsGroup) {
  normal_shell();
  const fs::path pid_file = h() / "tool.pid";
  // $! is the id of the background sleep, not of the tool itself, so the check below fails if only
  // the direct child is killed. The wait keeps the tool running past the deadline.
  write_fake_program(tool_, "/bin/sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  // The limit is longer than in the test above because two shell starts must fit in before the
  // tool runs. 1500ms is reported as 1s.
  EXPECT_EQ(run_detected_tool_command_with_timeout("codex", {"daemon"}, 1500ms, {}, h()),
            std::unexpected(std::string("Command timed out after 1s")));
  auto pid = read_pid_file(pid_file);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(process_ends_within(*pid, 10s));
}

TEST_F(DetectedToolRunTest, LocatingAndStartingFailuresAreReported) {
  // PATH contains /usr/bin and /bin in this fixture, so a real claude there would be found and the
  // "not installed" case would fail.
  for (const char* path : {"/usr/bin/claude", "/bin/claude", "/usr/local/bin/claude", "/opt/homebrew/bin/claude"})
    ASSERT_FALSE(fs::exists(path)) << "this check needs " << path << " absent";
  normal_shell();
  EXPECT_EQ(run_detected_tool_command_with_timeout("claude", {}, 30s, {}, h()),
            std::unexpected(std::string("claude is not installed")));
  home_.write(".local/bin/codex", "#!/bin/sh\n");  // found, but not executable
  // Locating accepts a file without execute permission; the refusal comes only when it is started.
  EXPECT_EQ(run_detected_tool_command_with_timeout("codex", {}, 30s, {}, h()),
            std::unexpected(std::string("Failed to run codex: Permission denied")));
  write_fake_program(tool_, "echo ok\n");
  // The tool is runnable now, so the message is about the missing working folder, although it
  // reads as if the program were absent.
  EXPECT_EQ(run_detected_tool_command_with_timeout("codex", {}, 30s, {}, h() / "no-such-folder"),
            std::unexpected(std::string("Failed to run codex: No such file or directory")));
}

}  // namespace
}  // namespace vevodaz::commands::misc::tool_process
