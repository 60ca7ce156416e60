/*
 * Checks tool detection against files created below a temporary home. The inputs start with no
 * PATH entries and no system directories, and a test sets by hand the fields it needs, creates
 * directories or programs, then asks installed(). A hit can therefore come only from what the test
 * put there. The last test sets the windows flag, which lets the Windows rules run on another
 * system.
 */
#include "tool-config/install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::tool_config {
namespace {

class InstallTest : public vevodaz::testing::TempHomeTest {
 protected:
  InstallInputs inputs() {
    InstallInputs in = InstallInputs::system();
    return in;
  }
  // The mode is set by chmod after the write, so the umask does not alter it.
  std::filesystem::path program(const std::string& rel, unsigned mode) {
    auto p = home_.write(rel, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST_F(InstallTest, TheTestHomeIgnoresPathAndSystemDirectories) {
  auto in = InstallInputs::system();
  EXPECT_EQ(in.home, home_.path());
  EXPECT_TRUE(in.path.empty());
  EXPECT_TRUE(in.system_dirs.empty());
  EXPECT_FALSE(in.windows);
  for (Tool t : kAllTools) EXPECT_FALSE(installed(t, in)) << wire_name(t);
}

TEST_F(InstallTest, DirectoriesMakeToolsInstalled) {
  struct Case {
    Tool tool;
    const char* dir;
  };
  const Case cases[] = {
      {Tool::ClaudeCode, ".claude"},       {Tool::Codex, ".codex"},          {Tool::OpenCode, ".config/opencode"},
      {Tool::Deepseek, ".dsh"},            {Tool::MinimaxCode, ".minimax"},  {Tool::KimiCode, ".kimi-code"},
      {Tool::WorkBuddy, ".workbuddy"},     {Tool::ClaudeDesktop, ".config/Claude"},
      {Tool::CursorByok, ".config/Cursor"}, {Tool::VsCode, ".config/Code/User"},
  };
  // One inputs value serves all the cases: the answer turns from false to true with no refresh, so
  // it must come from the file system each time.
  auto in = inputs();
  for (const auto& c : cases) {
    EXPECT_FALSE(installed(c.tool, in)) << c.dir;
    std::filesystem::create_directories(home_.path() / c.dir);
    EXPECT_TRUE(installed(c.tool, in)) << c.dir;
  }
  // A file where the directory should be is no directory.
  home_.write(".gemini", "x");
  EXPECT_FALSE(installed(Tool::Gemini, in));
}

TEST_F(InstallTest, ProgramsCountOnlyWhenExecutableRegularFiles) {
  auto in = inputs();
  auto bin = home_.path() / "some/bin";
  // The missing directory comes first, so the search has to pass over it and go on to the next.
  in.path = {home_.path() / "missing", bin};
  struct Case {
    Tool tool;
    const char* name;
    int kind;  // 0: file 0644, 1: file 0755, 2: directory, 3: link to an executable, 4: file 0700
    bool expected;
  };
  // grok is a directory, whose execute bits would pass, so the regular-file check must refuse it.
  // codex is a regular file, but 0644 has no execute bit.
  const Case cases[] = {
      {Tool::Codex, "codex", 0, false},  {Tool::Gemini, "gemini", 1, true}, {Tool::GrokBuild, "grok", 2, false},
      {Tool::Hermes, "hermes", 3, true}, {Tool::Pi, "pi", 4, true},
  };
  // The target lies outside the searched directories, so only the link can make hermes count.
  program("elsewhere/real-hermes", 0755);
  for (const auto& c : cases) {
    auto p = bin / c.name;
    std::filesystem::create_directories(bin);
    if (c.kind == 0) program("some/bin/" + std::string(c.name), 0644);
    if (c.kind == 1) program("some/bin/" + std::string(c.name), 0755);
    if (c.kind == 2) std::filesystem::create_directories(p);
    if (c.kind == 3) std::filesystem::create_symlink(home_.path() / "elsewhere/real-hermes", p);
    if (c.kind == 4) program("some/bin/" + std::string(c.name), 0700);
    EXPECT_EQ(installed(c.tool, in), c.expected) << c.name;
  }
}

TEST_F(InstallTest, VersionManagerDirectoriesAreSearched) {
  auto in = inputs();
  // in.path is empty here, so the hits come from common_bin_dirs; the first two need the version
  // directories to be listed.
  program(".nvm/versions/node/v22.1.0/bin/opencode", 0755);
  program("Library/Python/3.12/bin/kimi", 0755);
  program(".local/bin/copilot", 0755);
  EXPECT_TRUE(installed(Tool::OpenCode, in));
  EXPECT_TRUE(installed(Tool::KimiCode, in));
  EXPECT_TRUE(installed(Tool::CopilotCli, in));
  EXPECT_FALSE(installed(Tool::OhMyPi, in));
}

TEST_F(InstallTest, ToolsWithoutProgramsAreNeverFoundByOne) {
  auto in = inputs();
  in.path = {home_.path() / "bin2"};
  for (const char* name : {"claude-desktop", "workbuddy", "cursor", "code", "vs-code", "cursor-byok"}) {
    // With mode 0755 these files would pass executable_in; the tools stay absent because
    // tool_program gives no name to search for.
    program("bin2/" + std::string(name), 0755);
  }
  for (Tool t : {Tool::ClaudeDesktop, Tool::WorkBuddy, Tool::CursorByok, Tool::VsCode}) {
    EXPECT_FALSE(installed(t, in)) << wire_name(t);
  }
}

TEST_F(InstallTest, WindowsLayout) {
  auto in = inputs();
  in.windows = true;
  in.path = {home_.path() / "win"};
  // codex.exe misses first, then codex.cmd matches; the Windows branch asks for no execute bit.
  home_.write("win/codex.cmd", "x");
  EXPECT_TRUE(installed(Tool::Codex, in));
  EXPECT_FALSE(installed(Tool::Gemini, in));
  std::filesystem::create_directories(home_.path() / "AppData/Roaming/Code/User");
  EXPECT_TRUE(installed(Tool::VsCode, in));
  std::filesystem::create_directories(home_.path() / "AppData/Local/Claude");
  EXPECT_TRUE(installed(Tool::ClaudeDesktop, in));
  auto dirs = common_bin_dirs(in);
  // program_files is unset and no Programs/Python directory exists, so nothing is appended after
  // this entry.
  EXPECT_EQ(dirs.back(), home_.path() / "AppData/Local/Programs/claude");
}

}  // namespace
}  // namespace vevodaz::tool_config
