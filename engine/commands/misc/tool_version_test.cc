/*
 * Checks how the version of a command-line tool is read by running it with `--version`. The text
 * helpers are tested on plain strings; the remaining tests write small shell scripts as `codex`
 * into a temporary home and run them as real processes. A probe first asks the shell named by
 * SHELL, and when that gives no usable answer it scans known install folders and runs what it
 * finds there. PATH, SHELL and the home folder therefore decide each result, and the fixture sets
 * them before each test.
 */
#include "engine/commands/misc/tool_version.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "engine/commands/misc/tool_discovery.h"
#include "testing/fake_program.h"
#include "testing/temp_home.h"

namespace vevodaz::commands::misc::tool_version {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::vevodaz::testing::process_ends_within;
using ::vevodaz::testing::read_pid_file;
using ::vevodaz::testing::write_fake_program;

// A version needs three dotted numbers, so "v1.2" is passed over and "3.4.5" is taken. A "-" or
// "+" with nothing after it is dropped, a suffix ends at the first blank, and text without a
// version comes back whole.
TEST(VersionText, ExtractVersionFindsTheFirstDottedVersion) {
  struct Case {
    std::string text;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"codex-cli 0.46.0", "0.46.0"},
      {"release 22.1.0-beta.1+build.5 (stable)", "22.1.0-beta.1+build.5"},
      {"no version here", "no version here"},
      {"v1.2 and 3.4.5 and 6.7.8", "3.4.5"},
      {"1.2.3-", "1.2.3"},
      {"2.0.0+", "2.0.0"},
      {"tool \xD9\xA1\xD9\xA2.\xD9\xA3.\xD9\xA4", "\xD9\xA1\xD9\xA2.\xD9\xA3.\xD9\xA4"},  // Arabic-Indic digits
      {"kimi 1.0.0-\xCE\xB2\xCE\xB5\xCF\x84\xCE\xB1_2 (x)", "1.0.0-\xCE\xB2\xCE\xB5\xCF\x84\xCE\xB1_2"},  // 1.0.0-βετα_2
      {"1.2.3+a-b.c d", "1.2.3+a-b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_version(c.text), c.version) << c.text;
}

TEST(VersionText, SilentProgramDetails) {
  EXPECT_EQ(silent_version_probe_detail(platform::ExitStatus(0)), "`--version` printed nothing");
  // The status is in the raw form that wait() reports: the exit code sits in the second byte, so 3
  // << 8 means exit code 3. A bare signal number in the low bits, as in the next check, means
  // death by that signal.
  EXPECT_EQ(silent_version_probe_detail(platform::ExitStatus(3 << 8)),
            "`--version` exited with code 3 and printed nothing");
  EXPECT_EQ(silent_version_probe_detail(platform::ExitStatus(SIGKILL)),
            "`--version` was terminated and printed nothing");
}

class VersionProbeTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // A real codex in one of these folders could answer in place of the scripts. A fatal failure
    // in SetUp keeps the test body from running.
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"})
      ASSERT_FALSE(fs::exists(fs::path(dir) / "codex")) << "this check needs " << dir << "/codex absent";
    local_ = home_.path() / ".local/bin";
    fs::create_directories(local_);
    // The fake folder comes first so that its codex wins; the system folders stay for the commands
    // the scripts call.
    home_.set_env("PATH", local_.string() + ":/usr/bin:/bin");
    home_.set_env("SHELL", "/bin/sh");
  }
  fs::path local_;
};

TEST_F(VersionProbeTest, ShellAnswersTurnIntoProbes) {
  std::string ten_lines;
  for (int i = 1; i <= 10; ++i) ten_lines += "echo line" + std::to_string(i) + " >&2\n";
  struct Case {
    std::string name;
    std::string body;
    VersionProbe probe;
  };
  // Standard error counts when standard output is empty, even on success. A failing program is
  // quoted by its last four lines, so ten lines leave line7 to line10. The "arguments" script
  // prints only if `--version` is its sole argument; otherwise it would fail silently and the case
  // with it.
  const std::vector<Case> cases = {
      {"plain", "echo codex-cli 0.46.0\n", VersionProbe::found("0.46.0")},
      {"pre-release and build", "echo 'release 22.1.0-beta.1+build.5 (stable)'\n",
       VersionProbe::found("22.1.0-beta.1+build.5")},
      {"no dotted version", "echo '  build from source  '\n", VersionProbe::found("build from source")},
      {"only on standard error", "echo 'v1.2.3' >&2\n", VersionProbe::found("1.2.3")},
      {"failing with ten lines", ten_lines + "exit 1\n", VersionProbe::failed("line7\nline8\nline9\nline10")},
      {"failing on standard output", "echo 'bad flag'\nexit 2\n", VersionProbe::failed("bad flag")},
      // Silence sends the probe to the folders, where the same program fails the same way.
      {"silent failure", "exit 2\n", VersionProbe::failed("`--version` exited with code 2 and printed nothing")},
      {"silent success", "exit 0\n", VersionProbe::failed("`--version` printed nothing")},
      {"arguments", "[ \"$*\" = --version ] && echo 9.9.9\n", VersionProbe::found("9.9.9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_fake_program(local_ / "codex", c.body);
    // The second argument asks for the WSL check; false probes this machine.
    EXPECT_EQ(probe_local_version("codex", false), c.probe);
  }
}

TEST_F(VersionProbeTest, CommandNotFoundLeadsToTheFolderScan) {
  // Not on PATH: the shell exits 127; the scan finds it and gives it its folder first on PATH.
  write_fake_program(home_.path() / ".npm-global/bin/codex", "echo \"$PATH\"\n");
  // The script prints its PATH, which the test expects to hold no three-part version, so the whole
  // text is reported as the version. It must equal the fixture's PATH with the program's own
  // folder put in front.
  const std::string expected = (home_.path() / ".npm-global/bin").string() + ":" + local_.string() + ":/usr/bin:/bin";
  EXPECT_EQ(probe_local_version("codex", false), VersionProbe::found(expected));
}

TEST_F(VersionProbeTest, HangingShellIsAbandonedForTheScan) {
  const fs::path pid_file = home_.path() / "shell.pid";
  // `exec` keeps the process id, so the number written by `$$` is also that of the sleep that
  // replaces the script.
  const fs::path shell = write_fake_program(home_.path() / "shells/zsh",
                                            "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30\n");
  home_.set_env("SHELL", shell.string());
  write_fake_program(local_ / "codex", "echo 0.50.1\n");
  VersionProbeLimits limits;
  limits.shell = 300ms;
  // The fake shell never runs codex, so 0.50.1 can only come from the scan.
  EXPECT_EQ(probe_local_version("codex", false, limits), VersionProbe::found("0.50.1"));
  auto pid = read_pid_file(pid_file);
  ASSERT_TRUE(pid.has_value());
  // The sleep would last 30 seconds; an end within 10 shows that it was killed and not merely left
  // to finish.
  EXPECT_TRUE(process_ends_within(*pid, 10s));
}

TEST_F(VersionProbeTest, ScanPrefersAProgramsOwnWordsToOtherFailures) {
  struct Case {
    std::string name;
    std::string first;   // ~/.local/bin/codex
    std::string second;  // ~/.npm-global/bin/codex
    VersionProbe probe;
  };
  const fs::path first = local_ / "codex";
  const fs::path second = home_.path() / ".npm-global/bin/codex";
  // The scan tries ~/.local/bin before ~/.npm-global/bin. A version from either program wins over
  // a failure; without one, a failure with printed text beats a silent one, and between two silent
  // failures the first is kept. In the last case the launch error of the first file is not
  // replaced by the silent exit 3 of the second.
  const std::vector<Case> cases = {
      {"silent then talkative", "exit 2\n", "echo bad >&2; echo worse >&2; exit 1\n", VersionProbe::failed("bad\nworse")},
      {"first silent detail wins", "exit 0\n", "kill -9 $$\n", VersionProbe::failed("`--version` printed nothing")},
      {"second gives the version", "echo broken; exit 1\n", "echo 1.0.0\n", VersionProbe::found("1.0.0")},
      {"not executable", "", "exit 3\n",
       VersionProbe::failed("failed to launch " + first.string() + ": Permission denied")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first matters for the non-executable case: writing over an existing script
    // could leave its execute permission in place.
    fs::remove(first);
    if (c.first.empty()) home_.write(first.lexically_relative(home_.path()), "#!/bin/sh\necho 1.0.0\n");  // not executable
    else write_fake_program(first, c.first);
    write_fake_program(second, c.second);
    // Calling the scan directly leaves the shell out, so the order of the folders alone decides.
    EXPECT_EQ(tool_discovery::scan_cli_version("codex"), c.probe);
  }
  fs::remove(first);
  fs::remove(second);
  // Directories normally carry execute bits too, so a check of the permissions alone would accept
  // this one.
  fs::create_directories(first);  // a folder named like the tool is no candidate
  EXPECT_EQ(tool_discovery::scan_cli_version("codex"), VersionProbe::unavailable("not installed or not executable"));
}

TEST_F(VersionProbeTest, HangingCandidateIsKilledAtItsLimit) {
  const fs::path pid_file = home_.path() / "codex.pid";
  home_.set_env("PATH", "/usr/bin:/bin");  // the shell does not find it
  // The script records the id of its background child, not its own, and `wait` keeps it running.
  // The last check thus proves that the kill reaches the child as well as the script.
  write_fake_program(home_.path() / ".npm-global/bin/codex",
                     "/bin/sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  VersionProbeLimits limits;
  limits.direct = 300ms;
  // The message gives whole seconds, so a limit of 300 ms reads as 0s.
  EXPECT_EQ(probe_local_version("codex", false, limits), VersionProbe::failed("Command timed out after 0s"));
  auto pid = read_pid_file(pid_file);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(process_ends_within(*pid, 10s));
}

TEST_F(VersionProbeTest, NothingToRun) {
  const fs::path marker = home_.path() / "ran";
  const fs::path shell = write_fake_program(home_.path() / "shells/sh", "touch '" + marker.string() + "'\n");
  home_.set_env("SHELL", shell.string());
  EXPECT_EQ(probe_local_version("codex", true), VersionProbe::unavailable("WSL check not supported on this platform"));
  EXPECT_EQ(probe_local_version("codex --help; touch x", false),
            VersionProbe::unavailable("Unsupported tool: codex --help; touch x"));
  EXPECT_FALSE(fs::exists(marker)) << "a shell was started";
  // With a working shell again, the last call goes through both steps, and neither the shell nor
  // the scan finds a codex.
  home_.set_env("SHELL", "/bin/sh");
  EXPECT_EQ(probe_local_version("codex", false), VersionProbe::unavailable("not installed or not executable"));
}

}  // namespace
}  // namespace vevodaz::commands::misc::tool_version
