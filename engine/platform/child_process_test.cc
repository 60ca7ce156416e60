/*
 * Runs real children, mostly /bin/sh scripts and /bin/sleep, to check how they start, end, time
 * out and pass their bytes. Most tests build options with the fixture's `sh` and give them to
 * `run`, which spawns, waits and turns either failure into one error string. Tests that need the
 * pid, the pipes or a deadline already spent call `spawn` themselves. Kills are checked from
 * outside, by watching a pid until its process has ended.
 */
#include "engine/platform/child_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_program.h"
#include "testing/temp_home.h"

namespace vevodaz::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::vevodaz::testing::process_ends_within;
using ::vevodaz::testing::read_pid_file;
using ::vevodaz::testing::write_fake_program;

class ChildProcessTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // Runs `script` through /bin/sh -c.
  static SpawnOptions sh(std::string script, bool isolate = true) {
    SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", std::move(script)};
    // Isolated unless a test says otherwise: the group is what lets a kill reach the script's
    // background jobs.
    opts.isolate_process_group = isolate;
    return opts;
  }

  static std::expected<ProcessOutput, std::string> run(const SpawnOptions& opts,
                                                       const CommandDeadline& deadline = CommandDeadline::none()) {
    auto child = spawn(opts);
    // The "spawn: " prefix tells a failed start from a failed wait when a test prints the error.
    if (!child) return std::unexpected("spawn: " + child.error().message());
    return wait_child_output(std::move(*child), deadline);
  }
};

TEST_F(ChildProcessTest, ChildGetsExactlyItsOwnEnvironmentDirectoryAndNullInput) {
  SpawnOptions opts;
  opts.program = "/usr/bin/env";
  // Empty instead of the default copy of our own environment, so the whole output of env can be
  // compared. A stays ahead of PATH although it is set again last.
  opts.env = Environment();
  opts.env.set("A", "1");
  opts.env.set("PATH", "/nowhere");
  opts.env.set("A", "2");  // replaced in place
  auto out = run(opts);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_bytes, "A=2\nPATH=/nowhere\n");

  auto cwd = run([&] {
    auto o = sh("pwd; cat; echo done");
    o.cwd = home_.path();
    return o;
  }());
  ASSERT_TRUE(cwd.has_value()) << cwd.error();
  EXPECT_EQ(cwd->stdout_bytes, home_.path().string() + "\ndone\n");  // cat saw end of input at once
}

TEST_F(ChildProcessTest, BareNameIsLookedUpInTheChildsPathNotOurs) {
  const fs::path bin = home_.path() / "tools";
  write_fake_program(bin / "h16-hello", "echo hello from $0\n");
  home_.write("locked/h16-locked", "#!/bin/sh\n");  // not executable
  // Our own PATH leaves out the tools directory, so a lookup in it instead of the child's would
  // fail the first case.
  home_.set_env("PATH", "/usr/bin:/bin");
  struct Case {
    std::string program;
    std::string child_path;
    std::optional<std::string> out;  // none: the start fails with `error`
    std::errc error;
  };
  const std::string home = home_.path().string();
  // The leading "::" makes two empty segments that the lookup has to pass over. The locked file
  // exists but has no execute bit, which must give a different error from a name found nowhere. In
  // the fourth case the program holds a "/", so a PATH without the tools directory does not
  // matter.
  const std::vector<Case> cases = {
      // The script's $0 is the file that was found.
      {"h16-hello", "::" + bin.string() + ":/usr/bin", "hello from " + (bin / "h16-hello").string() + "\n", {}},
      {"h16-hello", "/usr/bin:/bin", std::nullopt, std::errc::no_such_file_or_directory},
      {"h16-locked", home + "/locked", std::nullopt, std::errc::permission_denied},
      {(bin / "h16-hello").string(), "/usr/bin", "hello from " + (bin / "h16-hello").string() + "\n", {}},
      {home + "/missing/prog", "/usr/bin", std::nullopt, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " with PATH " + c.child_path);
    SpawnOptions opts;
    opts.program = c.program;
    opts.env.set("PATH", c.child_path);
    auto child = spawn(opts);
    if (!c.out) {
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error(), std::make_error_code(c.error));
      continue;
    }
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto out = wait_child_output(std::move(*child), CommandDeadline::none());
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_bytes, *c.out);
  }
}

TEST_F(ChildProcessTest, IsolatedChildLeadsItsOwnSession) {
  // A session leader's session id equals its pid; without isolation the child stays in our session
  // and the two differ. Inside `$(...)`, `$$` still names the outer shell, so the line read is the
  // child's and not cat's.
  for (bool isolate : {true, false}) {
    // Fields 1 and 6 of /proc/<pid>/stat: the process id and its session id.
    auto out = run(sh("set -- $(cat /proc/$$/stat); echo \"$1 $6\"", isolate));
    ASSERT_TRUE(out.has_value()) << out.error();
    auto space = out->stdout_bytes.find(' ');
    std::string pid = out->stdout_bytes.substr(0, space);
    // Drops the newline too: in "123 456\n" the size is 8 and the space is at 3, so 3 characters
    // are taken from index 4, "456".
    std::string sid = out->stdout_bytes.substr(space + 1, out->stdout_bytes.size() - space - 2);
    EXPECT_EQ(pid == sid, isolate) << out->stdout_bytes;
  }
}

TEST_F(ChildProcessTest, StatusTexts) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  };
  // In the last two cases the shell signals itself, so the child really ends by a signal and not
  // with an exit code.
  const std::vector<Case> cases = {
      {"exit 0", "exit status: 0", true},
      {"exit 3", "exit status: 3", false},
      {"kill -9 $$", "signal: 9 (SIGKILL)", false},
      {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run(sh(c.script));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->status.to_string(), c.text);
    EXPECT_EQ(out->status.success(), c.success);
  }
  // The core flag, as waitpid() encodes it.
  EXPECT_EQ(ExitStatus(SIGSEGV | 0x80).to_string(), "signal: 11 (SIGSEGV) (core dumped)");
  // A raw status without the 0x80 bit, so the core suffix must be missing.
  EXPECT_EQ(ExitStatus(SIGABRT).to_string(), "signal: 6 (SIGABRT)");
}

TEST_F(ChildProcessTest, SilentChildGivesEmptyOutputAndBigOutputsDoNotBlock) {
  auto silent = run(sh("true"), CommandDeadline::after(30s));
  ASSERT_TRUE(silent.has_value()) << silent.error();
  EXPECT_TRUE(silent->status.success());
  EXPECT_EQ(silent->stdout_bytes, "");
  EXPECT_EQ(silent->stderr_bytes, "");

  // Far more than a pipe holds, on both streams at once.
  auto big = run(sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end"), CommandDeadline::after(30s));
  ASSERT_TRUE(big.has_value()) << big.error();
  // 3,000,000 zero bytes plus the 4 of "end\n". The child writes that last line only after its
  // burst on standard error, so a reader that emptied one stream before starting on the other
  // would hang: the child would block on the full pipe and never close the first.
  EXPECT_EQ(big->stdout_bytes.size(), 3000004u);
  EXPECT_EQ(big->stderr_bytes.size(), 2000000u);
}

TEST_F(ChildProcessTest, ChildThatExitsLeavingABackgroundWriterEndsAtTheDeadlineAndTheWriterDies) {
  const fs::path pid_file = home_.path() / "bg.pid";
  // The sleep inherits the output pipes and keeps them open after the shell has exited, so only
  // the deadline can end this wait.
  auto out = run(sh("/bin/sleep 30 & echo $! > '" + pid_file.string() + "'; echo started"),
                 CommandDeadline::after(300ms));
  ASSERT_FALSE(out.has_value());
  // 300 ms holds no whole second, hence 0.
  EXPECT_EQ(out.error(), "Command timed out after 0s");
  auto pid = read_pid_file(pid_file);
  ASSERT_TRUE(pid.has_value());
  // The 10 s allowed here is well short of the sleep's 30 s, so a writer that merely ran out
  // cannot pass for a killed one.
  EXPECT_TRUE(process_ends_within(*pid, 10s)) << "background process " << *pid << " survived the deadline";
}

// The deadline reaches what the child started, whether the child is still running then or has
// already exited leaving its own child behind on the output pipe. The grandchild's pid comes
// through a FIFO, so the wait starts only once it exists; the deadline is already spent.
TEST_F(ChildProcessTest, TheDeadlineKillsTheGrandchildrenOfAChild) {
  struct Case {
    const char* name;
    const char* tail;       // what the child does once the grandchild runs
    bool child_exits_first;
  };
  const Case cases[] = {
      {"child still running", "exec /bin/sleep 30", false},
      {"child already exited", "exit 0", true},
  };
  const fs::path fifo = home_.path() / "grandchild.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell's redirection blocks until the test opens the FIFO for reading, so neither side
    // gets ahead of the other, and `c.tail` runs only after the pid has been written.
    auto child = spawn(sh("/bin/sleep 30 & echo $! > '" + fifo.string() + "'; " + c.tail));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const pid_t pid = child->pid();
    std::optional<pid_t> grandchild;
    {
      std::ifstream in(fifo);  // blocks until the child opens the FIFO for writing
      pid_t read_pid = 0;
      if (in >> read_pid) grandchild = read_pid;
    }
    ASSERT_TRUE(grandchild.has_value());
    if (c.child_exits_first) {
      // Waits for the child's exit and leaves it unreaped for wait_child_output.
      siginfo_t info{};
      // Without WNOWAIT this call would reap the child, leaving `wait_child_output` nothing to
      // wait for.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    // Starting 2 s ago with a 1 s timeout puts the deadline 1 s in the past. The text still names
    // the timeout, not the time that went by.
    auto out = wait_child_output(std::move(*child),
                                 CommandDeadline::starting_at(std::chrono::steady_clock::now() - 2s, 1s));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Command timed out after 1s");
    const bool ended = process_ends_within(*grandchild, 10s);
    EXPECT_TRUE(ended) << "grandchild " << *grandchild << " survived the deadline";
    // Keeps a failed run from leaving the sleep behind.
    if (!ended) ::kill(*grandchild, SIGKILL);
  }
}

TEST_F(ChildProcessTest, WithoutATimeoutTheWaitLastsUntilThePipesClose) {
  // The background subshell holds the output pipe for about 0.2 s after the shell exits. A wait
  // that stopped at the child's exit would lose "late".
  auto out = run(sh("(/bin/sleep 0.2; echo late) & echo early"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_bytes, "early\nlate\n");
}

TEST_F(ChildProcessTest, TimeoutTextNamesTheWholeSecondsOfTheTimeout) {
  const fs::path pid_file = home_.path() / "child.pid";
  struct Case {
    std::chrono::nanoseconds timeout;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1500ms, "Command timed out after 1s"},
      {500ms, "Command timed out after 0s"},
      {0ms, "Command timed out after 0s"},
      {12s, "Command timed out after 12s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove(pid_file);
    // `exec` puts the sleep in the shell's own process, so the pid watched below is the sleep's.
    auto child = spawn(sh("echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 30"));
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    // A deadline already spent: the first check kills the child.
    auto start = std::chrono::steady_clock::now() - c.timeout - 1s;
    // For 1500 ms, `start` lies 2.5 s back and the deadline 1 s back. Every case is overdue by the
    // same second, so even the 12 s one does not have to be waited out.
    auto out = wait_child_output(std::move(*child), CommandDeadline::starting_at(start, c.timeout));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.text);
    EXPECT_TRUE(process_ends_within(pid, 10s));
  }
}

TEST_F(ChildProcessTest, DroppingAChildThatWasNeverWaitedForKillsIt) {
  // Declared outside the block because the child object, whose destructor does the killing, is
  // gone by the time the pid is checked.
  pid_t pid = -1;
  {
    SpawnOptions opts;
    opts.program = "/bin/sleep";
    opts.args = {"30"};
    opts.isolate_process_group = true;
    auto child = spawn(opts);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  EXPECT_TRUE(process_ends_within(pid, 10s));
}

TEST_F(ChildProcessTest, StandardInputPipeDeliversTheBytesThenTheEnd) {
  // cat returns only at the end of its input, so "<end>" shows that `write_stdin` closed the pipe
  // after the last byte.
  auto opts = sh("cat; echo \"<end>\"; echo oops >&2");
  opts.stdin_pipe = true;
  opts.discard_stderr = true;
  auto child = spawn(opts);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const std::string input(100000, 'x');  // more than a pipe holds: written while cat reads
  std::error_code written;
  // Writing needs its own thread: once the output pipe is full, cat stops reading its input, and a
  // single thread stuck in the write would never get to empty the output.
  std::thread writer([&] { written = child->write_stdin(input); });
  const int out_fd = child->take_stdout();
  ASSERT_GE(out_fd, 0);
  std::string out;
  char buf[4096];
  // read() gives 0 once no process holds the write end any more. The descriptor belongs to the
  // test after `take_stdout`, so the test closes it.
  for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(out_fd);
  // `written` is set by the other thread and may be read only after the join.
  writer.join();
  EXPECT_FALSE(written) << written.message();
  EXPECT_EQ(out, input + "<end>\n");  // cat saw the end of its input; nothing of standard error
  EXPECT_EQ(child->take_stdout(), -1);
  EXPECT_EQ(child->write_stdin("again"), std::errc::bad_file_descriptor);
}

TEST_F(ChildProcessTest, WritingToAChildThatAlreadyExitedIsAnErrorNotASignal) {
  auto opts = sh("exit 3");
  opts.stdin_pipe = true;
  auto child = spawn(opts);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The child has to be gone before the write, so that no reader is left on the pipe. It must
  // still be unreaped, as `try_wait` below collects its exit code.
  ASSERT_TRUE(process_ends_within(child->pid(), 5s));
  // The default action of SIGPIPE would end this test program here.
  EXPECT_EQ(child->write_stdin(std::string(70000, 'x')), std::errc::broken_pipe);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // none left to strike later either
  auto status = child->try_wait();
  // The outer value says the check itself worked, the inner one that the child has ended.
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->code(), 3);
}

TEST_F(ChildProcessTest, TryWaitAndKill) {
  auto child = spawn(sh("exec /bin/sleep 1000"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pid = child->pid();
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  child->kill();
  EXPECT_TRUE(process_ends_within(pid, 5s));
  // `kill` has already reaped the child, so there is no status left to collect and the answer is
  // an error.
  EXPECT_EQ(child->try_wait().error(), std::errc::no_child_process);
  child->kill();  // a second kill touches nothing
}

TEST(CommandOutputText, LastLinesAndDecoding) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  // A final newline ends the last line without opening an empty one, so the first text has five
  // lines and loses only "a". An empty line in the middle does count: "a\n\nb\n" has three, and
  // the last two join to "\nb".
  const std::vector<Case> cases = {
      {"a\r\nb\nc\nd\ne\n", 4, "b\nc\nd\ne"},
      {"only", 4, "only"},
      {"", 4, ""},
      {"x\ny", 0, ""},
      {"one\r\ntwo", 4, "one\ntwo"},
      {"keep\r", 1, "keep\r"},  // a CR not followed by LF is part of the line
      {"a\n\nb\n", 2, "\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.count), c.expected) << c.text;
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each is replaced separately, by the three bytes
  // of U+FFFD.
  EXPECT_EQ(decode_command_output("ok \xff\xfe end"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

}  // namespace
}  // namespace vevodaz::platform
