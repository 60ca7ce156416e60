/*
 * Tests the shell choice and path merging with tables of plain values, and the PATH lookup by
 * really starting shells. The fixture points SHELL, PATH and profile files at a temporary home;
 * where exact output matters, a small script carrying a known shell's name stands in for the
 * shell. Most lookups get a generous 30-second deadline so that a slow machine does not fail them,
 * and only the hanging shell gets a short one.
 */
#include "engine/platform/login_shell.h"

#include <gtest/gtest.h>

#include "testing/fake_program.h"
#include "testing/temp_home.h"

namespace vevodaz::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::vevodaz::testing::write_fake_program;

TEST(ShellChoice, ValidShellsAndTheirFlags) {
  struct Case {
    std::string shell;
    bool valid;
    std::string flag;
  };
  // Names that are not valid shells still get a flag, because choosing the flag does not check the
  // name. "/bin/bash/" has an empty last component, and "bash5" fails because the whole component
  // must match.
  const std::vector<Case> cases = {
      {"/bin/zsh", true, "-lic"},
      {"fish", true, "-lc"},
      {"/opt/homebrew/bin/fish", true, "-lc"},
      {"/bin/bash", true, "-lic"},
      {"/usr/bin/dash", true, "-c"},
      {"sh", true, "-c"},
      {"/bin/tcsh", false, "-lic"},
      {"/bin/bash/", false, "-lic"},
      {"", false, "-lic"},
      {"/usr/bin/bash5", false, "-lic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_shell(c.shell), c.valid) << c.shell;
    EXPECT_EQ(default_flag_for_shell(c.shell), c.flag) << c.shell;
  }
}

class LoginShellTest : public ::vevodaz::testing::TempHomeTest {};

TEST_F(LoginShellTest, UserShellFallsBackToShForAnythingUnusable) {
  struct Case {
    std::optional<std::string> shell;
    std::string chosen;
  };
  // One literal is split into two pieces because a hex escape takes in every hex digit after it:
  // written together, "\xff" would swallow the "ba" of "bash".
  const std::vector<Case> cases = {
      {std::nullopt, "sh"},
      {"/bin/tcsh", "sh"},
      {"/bin/\xff" "bash", "sh"},  // the name is bash, but not valid UTF-8
      {"/bin/\xff/bash", "sh"},
      {"/usr/bin/dash", "/usr/bin/dash"},
      {"/bin/bash", "/bin/bash"},
  };
  for (const auto& c : cases) {
    // SHELL is set or removed for every row, so no row sees the value of the one before.
    if (c.shell) home_.set_env("SHELL", *c.shell);
    else home_.unset_env("SHELL");
    EXPECT_EQ(user_shell(), c.chosen) << c.shell.value_or("(unset)");
  }
  home_.set_env("SHELL", "/opt/homebrew/bin/fish");
  auto opts = user_shell_command("command -v codex");
  EXPECT_EQ(opts.program, "/opt/homebrew/bin/fish");
  EXPECT_EQ(opts.args, (std::vector<std::string>{"-lc", "command -v codex"}));
  EXPECT_TRUE(opts.isolate_process_group);
}

TEST_F(LoginShellTest, ShellsWithoutLoginFilesReportTheProcessPath) {
  // The extra directory makes this value unlike any usual default, so a match shows that the PATH
  // came from this process.
  const std::string path = "/usr/bin:/bin:" + (home_.path() / "extra").string();
  home_.set_env("PATH", path);
  // Unset and tcsh both fall back to "sh". Every shell here runs with "-c" and reads no login
  // files, so the PATH must come back unchanged.
  for (std::optional<std::string> shell :
       {std::optional<std::string>(), std::optional<std::string>("/usr/bin/dash"),
        std::optional<std::string>("/bin/tcsh"), std::optional<std::string>("/bin/sh")}) {
    SCOPED_TRACE(shell.value_or("(unset)"));
    if (shell) home_.set_env("SHELL", *shell);
    else home_.unset_env("SHELL");
    EXPECT_EQ(login_shell_path(CommandDeadline::after(30s)), path);
  }
}

TEST_F(LoginShellTest, BashLoginProfileThatPrintsFirstStillGivesItsPath) {
  ASSERT_TRUE(fs::exists("/bin/bash")) << "bash is needed for this check";
  home_.set_env("SHELL", "/bin/bash");
  home_.set_env("PATH", "/usr/bin:/bin");
  // The profile prints a line starting with "PATH=" before the real answer; it is relative, so the
  // scan must pass over it.
  home_.write(".bash_profile",
              "echo 'Welcome back'\n"
              "echo 'PATH=relative/bin'\n"
              "export PATH=/from/profile:$PATH\n");
  auto path = login_shell_path(CommandDeadline::after(30s));
  ASSERT_TRUE(path.has_value());
  // Only the start is compared, since a login bash also reads the system-wide profile, which may
  // change the rest of the PATH.
  EXPECT_TRUE(path->starts_with("/from/profile:")) << *path;
}

TEST_F(LoginShellTest, WhatTheShellPrintsDecidesTheAnswer) {
  // The script must be called "fish": SHELL is accepted by its last component, and that name also
  // selects the "-lc" flag expected below.
  const fs::path fish = home_.path() / "shells" / "fish";
  home_.set_env("SHELL", fish.string());
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> path;
  };
  // In the second row "PATH=" and "PATH=~/bin" are skipped, the "\r" is stripped from "/a:/b", and
  // the later "/c" is not reached. The failing shell prints a usable line, but its exit status 1
  // discards it. In the last row octal 351 is a lone byte 0xE9, which decoding turns into U+FFFD,
  // the three bytes EF BF BD.
  const std::vector<Case> cases = {
      // The flag and the one command line reach the shell as two arguments.
      {"arguments", "printf 'PATH=/got/%s/%s\\n' \"$1\" \"$2\"\n", "/got/-lc//usr/bin/env"},
      {"first absolute line wins",
       "echo 'PATH='; echo 'PATH=~/bin'; echo 'HOME=/x'; printf 'PATH=/a:/b\\r\\n'; echo PATH=/c\n", "/a:/b"},
      {"no PATH line", "echo HOME=/x\n", std::nullopt},
      {"failing shell", "echo PATH=/x; exit 1\n", std::nullopt},
      {"bytes that are not UTF-8", "printf 'PATH=/caf\\351\\n'\n", "/caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_fake_program(fish, c.body);
    EXPECT_EQ(login_shell_path(CommandDeadline::after(30s)), c.path);
  }
}

TEST_F(LoginShellTest, HangingOrMissingShellGivesNoAnswer) {
  // The script prints a usable PATH and then sleeps far past the 200 ms deadline, so output from a
  // shell that does not finish in time must not count.
  const fs::path zsh = write_fake_program(home_.path() / "shells" / "zsh", "echo PATH=/late; exec /bin/sleep 30\n");
  home_.set_env("SHELL", zsh.string());
  EXPECT_EQ(login_shell_path(CommandDeadline::after(200ms)), std::nullopt);
  home_.set_env("SHELL", (home_.path() / "shells" / "bash").string());  // valid name, no such file
  EXPECT_EQ(login_shell_path(CommandDeadline::after(30s)), std::nullopt);
}

TEST(PathSegments, MergeKeepsFirstOccurrencesInOrder) {
  struct Case {
    std::string first, second, merged;
  };
  // The rows cover a duplicate within one list and across both, leading and trailing empty
  // segments, and two empty inputs, which give an empty string rather than a lone ":".
  const std::vector<Case> cases = {
      {"/a:/b:/a", "/b::/c", "/a:/b:/c"},
      {"", "/x:/y", "/x:/y"},
      {"/x:", "", "/x"},
      {"", "", ""},
      {"/a/", "/a", "/a/:/a"},  // exact text, no normalising
  };
  for (const auto& c : cases) EXPECT_EQ(merge_path_segments(c.first, c.second), c.merged) << c.first << " + " << c.second;
}

}  // namespace
}  // namespace vevodaz::platform
