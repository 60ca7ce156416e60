/*
 * Checks how the search for a user's installed command-line tool picks one program, using a
 * temporary home, a fake login shell and fake programs. The fixture points PATH and SHELL into
 * that home. A test then lays out programs and links, scripts the shell's answer, and compares the
 * returned path or error text. Fake shells written by the fixture log their arguments before
 * answering, so a test can count the questions asked or show that no shell ran. Layout, shell
 * script and environment are read afresh by each lookup, so several tests change them between
 * calls and depend on the order of their steps.
 */
#include "engine/commands/misc/tool_discovery.h"

#include <gtest/gtest.h>

#include "testing/fake_program.h"
#include "testing/temp_home.h"

namespace vevodaz::commands::misc::tool_discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CommandDeadline;
using ::vevodaz::testing::process_ends_within;
using ::vevodaz::testing::read_pid_file;
using ::vevodaz::testing::write_fake_program;

TEST(DiscoveryText, FirstAbsolutePathLineAndPathPrefix) {
  struct Case {
    std::string text;
    std::optional<std::string> line;
  };
  // In the first case the alias line is skipped because it does not start with a slash, the next
  // line loses its blanks and carriage return, and /second comes too late. A slash further along a
  // line, as in "no newline /x", is not enough. "/last" shows that the final line needs no line
  // break.
  const std::vector<Case> cases = {
      {"alias claude='x'\n  /usr/bin/claude  \r\n/second\n", "/usr/bin/claude"},
      {"\xE3\x80\x80/wide/space\n", "/wide/space"},  // U+3000 counts as white space
      {"relative/bin\n~/bin\n", std::nullopt},
      {"", std::nullopt},
      {"no newline /x", std::nullopt},
      {"/last", "/last"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_abs_path_line(c.text), c.line) << c.text;

  // An unset and an empty PATH both give the folder alone. A trailing colon would add an empty
  // entry, which POSIX shells take as the current folder.
  EXPECT_EQ(prepend_search_dir_to_path("/d", std::nullopt), "/d");
  EXPECT_EQ(prepend_search_dir_to_path("/d", ""), "/d");
  EXPECT_EQ(prepend_search_dir_to_path("/d", "/a:/b"), "/d:/a:/b");
}

// Each test starts with no tool in its home and with SHELL naming a file that does not exist yet,
// so a test that expects an answer has to write the shell first.
class DiscoveryTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // These two folders are searched by absolute path whatever the home is, so a real install
    // there would become an extra candidate and change the results.
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
      for (const char* tool : {"claude", "codex", "opencode"})
        ASSERT_FALSE(fs::exists(fs::path(dir) / tool)) << "this check needs " << dir << "/" << tool << " absent";
    }
    ASSERT_FALSE(fs::exists("/Applications")) << "this check needs /Applications absent";
    path_bin_ = h() / "pathbin";
    fs::create_directories(path_bin_);
    // The only PATH folder is empty, so scripts that inherit it can use shell builtins or absolute
    // paths, hence /bin/sleep further down.
    home_.set_env("PATH", path_bin_.string());
    shell_ = h() / "shells" / "sh";
    home_.set_env("SHELL", shell_.string());
  }
  fs::path h() const { return home_.path(); }
  // The user's shell: answers "command -v {tool}" with `answer` (nothing and exit 1 when empty).
  void shell_answers(const std::string& answer) const {
    // The log line is written before the answer or the exit, so a shell that finds nothing is
    // counted too. The banner line stands for other text a shell may print and has to be skipped.
    // The answer is placed in single quotes, so it must not contain one.
    write_fake_program(shell_, "echo \"$*\" >> '" + (h() / "shell.log").string() + "'\n" +
                                   (answer.empty() ? "exit 1\n" : "printf '%s\\n' 'banner' '" + answer + "'\n"));
  }
  fs::path program(const fs::path& relative) const { return write_fake_program(h() / relative, "echo run\n"); }
  fs::path path_bin_;
  fs::path shell_;
};

// Whole lists are compared, so a folder in the wrong place or listed twice fails as surely as a
// missing one.
TEST_F(DiscoveryTest, SearchFoldersPerToolAndVariable) {
  const fs::path home = h();
  // Four real entries and an empty one shrink to /p1 and /p2: the empty entry and the second /p1
  // are dropped, and .local/bin already stands at the front of the list.
  home_.set_env("PATH", "/p1::/p2:/p1:" + (home / ".local/bin").string());
  // node/19 and Python/3.9 have no bin folder inside and must add nothing, while their neighbours
  // 20/bin and 3.11/bin are listed.
  for (const char* rel : {".local/share/mise/installs/node/20/bin", ".local/share/mise/installs/node/19",
                          "Library/Python/3.11/bin", "Library/Python/3.9", ".local/state/fnm_multishells/77_1/bin",
                          ".nvm/versions/node/v20.1.0/bin"})
    fs::create_directories(home / rel);
  fs::create_symlink(home / "missing", home / ".nvm/versions/node/broken");  // a broken link adds nothing

  // Fixed folders are expected even though this test never creates .npm-global/bin or n/bin. The
  // versioned ones depend on what is on disk.
  const std::vector<fs::path> common = {home / ".local/bin", home / ".npm-global/bin", home / "n/bin",
                                        home / ".volta/bin", home / ".local/share/mise/shims",
                                        home / ".local/share/mise/installs/node/20/bin", "/opt/homebrew/bin",
                                        "/usr/local/bin"};
  const std::vector<fs::path> managers = {home / ".local/state/fnm_multishells/77_1/bin",
                                          home / ".nvm/versions/node/v20.1.0/bin"};
  const std::vector<fs::path> path_tail = {"/p1", "/p2"};
  auto join = [](std::initializer_list<std::vector<fs::path>> parts) {
    std::vector<fs::path> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string tool;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<fs::path> expected;
  };
  // The variables differ in effect: KIMI_INSTALL_DIR replaces the default folder, and an empty
  // value counts as unset, while MCODE_INSTALL_DIR and GROK_BIN_DIR go in front of a default that
  // stays. GROK_BIN_DIR is used as given, the other two get /bin appended. GOPATH is split at
  // colons without its empty part, so "/go1::/go2" gives /go1/bin and /go2/bin.
  const std::vector<Case> cases = {
      {"claude", {}, join({common, managers, path_tail})},
      {"omp", {}, join({{home / ".bun/bin"}, common, managers, path_tail})},
      {"kimi", {}, join({{home / ".kimi-code/bin"}, common, managers, path_tail})},
      {"kimi", {{"KIMI_INSTALL_DIR", ""}}, join({{home / ".kimi-code/bin"}, common, managers, path_tail})},
      {"kimi", {{"KIMI_INSTALL_DIR", "/k"}}, join({{"/k/bin"}, common, managers, path_tail})},
      {"mcode", {}, join({{home / ".minimax-code/bin"}, common, managers, path_tail})},
      {"mcode", {{"MCODE_INSTALL_DIR", "/m"}}, join({{"/m/bin", home / ".minimax-code/bin"}, common, managers, path_tail})},
      {"grok", {{"GROK_BIN_DIR", "/g"}}, join({{"/g", home / ".grok/bin"}, common, managers, path_tail})},
      {"hermes", {}, join({common, {home / "Library/Python/3.11/bin"}, managers, path_tail})},
      {"opencode",
       {{"OPENCODE_INSTALL_DIR", "/oc"}, {"XDG_BIN_DIR", "/xb"}, {"GOPATH", "/go1::/go2"}},
       join({common, managers,
             {"/oc", "/xb", home / "bin", home / ".opencode/bin", home / ".bun/bin", home / "go/bin", "/go1/bin",
              "/go2/bin"},
             path_tail})},
      // A variable set to a folder already listed does not move it.
      {"opencode", {{"XDG_BIN_DIR", (home / ".local/bin").string()}},
       join({common, managers, {home / "bin", home / ".opencode/bin", home / ".bun/bin", home / "go/bin"}, path_tail})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + (c.env.empty() ? "" : " with " + c.env.front().first + "=" + c.env.front().second));
    // Cleared for every case, because values outlive the case that set them: the last one would
    // otherwise still see OPENCODE_INSTALL_DIR as /oc.
    for (const char* var : {"KIMI_INSTALL_DIR", "MCODE_INSTALL_DIR", "GROK_BIN_DIR", "OPENCODE_INSTALL_DIR",
                            "XDG_BIN_DIR", "GOPATH"})
      home_.unset_env(var);
    for (const auto& [name, value] : c.env) home_.set_env(name, value);
    EXPECT_EQ(build_tool_search_paths(c.tool), c.expected);
  }
}

TEST_F(DiscoveryTest, ShellAnswerChoosesAmongCandidatesAndALinkKeepsItsOwnPath) {
  // This folder is not searched, so the program can be found only through the link made below.
  const fs::path real = program("real/claude");
  fs::create_directories(h() / ".local/bin");
  fs::create_symlink(real, h() / ".local/bin/claude");
  const fs::path other = program(".npm-global/bin/claude");
  const auto deadline = CommandDeadline::after(30s);

  shell_answers("  " + (h() / ".local/bin/claude").string() + "  ");  // the shell names the link
  // The same shell answer is read in two ways: resolve_path_default follows the link to the real
  // file, while locate_default_tool returns the path under which the candidate was found. The
  // blanks around the answer must not matter to either.
  auto resolved = resolve_path_default("claude", deadline);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, std::optional<fs::path>(real));
  EXPECT_EQ(locate_default_tool("claude", deadline), h() / ".local/bin/claude");

  shell_answers(other.string());
  EXPECT_EQ(locate_default_tool("claude", deadline), other);

  const fs::path elsewhere = program("elsewhere/claude");
  shell_answers(elsewhere.string());  // not in any search folder: the shell's answer stands
  EXPECT_EQ(locate_default_tool("claude", deadline), elsewhere);

  shell_answers((h() / "gone/claude").string());  // names nothing: no default, two candidates
  EXPECT_EQ(locate_default_tool("claude", deadline),
            std::unexpected(std::string("claude is installed but its default installation is ambiguous")));
  // The shell got its flag and one command line, once per question.
  std::string asked;
  // One resolve_path_default call and four locate_default_tool calls make five questions.
  // Rewriting the shell script between them leaves the log in place.
  for (int i = 0; i < 5; ++i) asked += "-c command -v claude\n";
  EXPECT_EQ(::vevodaz::testing::read_file(h() / "shell.log"), asked);
}

// With a silent shell, two distinct programs would be ambiguous. Both links end at the same file,
// so one candidate remains, under the path that comes first in search order.
TEST_F(DiscoveryTest, CandidatesLeadingToOneFileCountOnce) {
  const fs::path real = program("real/claude");
  for (const char* dir : {".local/bin", ".npm-global/bin"}) {
    fs::create_directories(h() / dir);
    fs::create_symlink(real, h() / dir / "claude");
  }
  shell_answers("");
  EXPECT_EQ(locate_default_tool("claude", CommandDeadline::after(30s)), h() / ".local/bin/claude");
}

TEST_F(DiscoveryTest, MiseShimSettlesAnAmbiguousInstall) {
  program(".local/bin/claude");
  // Outside the searched folders, so this path can come only from mise's answer.
  const fs::path target = program("mise-installs/claude/2.0/bin/claude");
  // mise answers only "which claude", asked from the home folder.
  const fs::path mise = write_fake_program(
      h() / "tools/mise", "[ \"$1 $2\" = 'which claude' ] && [ \"$(pwd)\" = '" + h().string() + "' ] || exit 1\n" +
                              "echo '" + target.string() + "'\n");
  fs::create_directories(h() / ".local/share/mise/shims");
  fs::create_symlink(mise, h() / ".local/share/mise/shims/claude");
  shell_answers("");
  const auto deadline = CommandDeadline::after(30s);
  EXPECT_EQ(locate_default_tool("claude", deadline), target);
  // A plain program is not a mise shim, so there is no target to report for it.
  EXPECT_EQ(mise_shim_target("claude", h() / ".local/bin/claude", h() / ".local/bin/claude", deadline), std::nullopt);

  // An answer that is no regular file settles nothing.
  write_fake_program(mise, "echo '" + (h() / "mise-installs").string() + "'\n");
  EXPECT_EQ(locate_default_tool("claude", deadline),
            std::unexpected(std::string("claude is installed but its default installation is ambiguous")));
  // Neither is a mise that fails.
  write_fake_program(mise, "echo '" + target.string() + "'; exit 1\n");
  // The path printed is the one accepted in the first call; the exit status of 1 alone makes it
  // not count.
  EXPECT_EQ(locate_default_tool("claude", deadline),
            std::unexpected(std::string("claude is installed but its default installation is ambiguous")));
}

// Programs are added step by step and stay in place. The desktop copy is a fallback, not a rival:
// once the npm install exists it wins, and the result is not reported as ambiguous.
TEST_F(DiscoveryTest, NothingInstalledAndCodexsDesktopCopy) {
  shell_answers("");
  const auto deadline = CommandDeadline::after(30s);
  EXPECT_EQ(locate_default_tool("claude", deadline), std::unexpected(std::string("claude is not installed")));
  EXPECT_EQ(locate_default_tool("codex", deadline), std::unexpected(std::string("codex is not installed")));
  const fs::path desktop = program("Applications/Codex.app/Contents/Resources/codex");
  EXPECT_EQ(locate_default_tool("codex", deadline), desktop);
  const fs::path npm = program(".npm-global/bin/codex");  // an ordinary install comes first
  EXPECT_EQ(locate_default_tool("codex", deadline), npm);
}

TEST_F(DiscoveryTest, ShellFailuresEndTheSearch) {
  const fs::path pid_file = h() / "shell.pid";
  // Because of exec, sleep keeps the process id that was just written, so the file names the
  // process that has to be killed.
  write_fake_program(shell_, "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30\n");
  program(".local/bin/claude");
  // The installed candidate does not rescue the call: a shell that times out is an error, unlike
  // one that exits with 1. The limit is shown in whole seconds, so 300ms reads as 0s.
  EXPECT_EQ(locate_default_tool("claude", CommandDeadline::after(300ms)),
            std::unexpected(std::string("Command timed out after 0s")));
  auto pid = read_pid_file(pid_file);
  ASSERT_TRUE(pid.has_value());
  // The sleep lasts 30 seconds, so an end within 10 means it was killed and did not simply finish.
  EXPECT_TRUE(process_ends_within(*pid, 10s));

  home_.set_env("SHELL", (h() / "shells/bash").string());  // a valid name, no such program
  EXPECT_EQ(locate_default_tool("claude", CommandDeadline::after(30s)),
            std::unexpected(std::string("Failed to locate claude: No such file or directory")));
}

TEST_F(DiscoveryTest, OnlyKnownToolIdsReachTheShell) {
  shell_answers((h() / "x").string());
  program(".local/bin/claude");
  // The id becomes part of a shell command line, so it must match exactly before anything starts:
  // no trimming, no change of case. The error repeats the text unchanged, even when it is empty.
  for (std::string tool : {"claude; touch pwned", "Claude", " claude", "../claude", ""}) {
    EXPECT_EQ(resolve_path_default(tool, CommandDeadline::after(30s)),
              std::unexpected("Unsupported tool: " + tool));
    EXPECT_EQ(locate_default_tool(tool, CommandDeadline::after(30s)), std::unexpected("Unsupported tool: " + tool));
    EXPECT_EQ(scan_cli_version(tool), VersionProbe::unavailable("Unsupported tool: " + tool));
  }
  EXPECT_FALSE(fs::exists(h() / "shell.log")) << "a shell was started";
}

}  // namespace
}  // namespace vevodaz::commands::misc::tool_discovery
