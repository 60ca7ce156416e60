#include "engine/platform/process_presence.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "testing/fake_process_table.h"
#include "testing/temp_home.h"

namespace vevodaz::platform {
namespace {

TEST(ProcessPresence, OnlyNoSuchProcessMeansGone) {
  testing::FakeProcessTable processes;
  processes.answer(100, 0);
  processes.answer(101, EPERM);   // another user's process: it exists
  processes.answer(102, ESRCH);
  processes.answer(103, EINVAL);  // an answer we cannot read: nothing is known
  EXPECT_EQ(process_presence(100), ProcessPresence::kPresent);
  EXPECT_EQ(process_presence(101), ProcessPresence::kPresent);
  EXPECT_EQ(process_presence(102), ProcessPresence::kGone);
  EXPECT_EQ(process_presence(103), ProcessPresence::kPresent);
  EXPECT_EQ(processes.queries(), 4);
}

TEST(ProcessPresence, IdsThatNameNoProcessAreGoneWithoutAsking) {
  testing::FakeProcessTable processes;
  processes.answer(0, 0);
  processes.answer(-1, 0);
  EXPECT_EQ(process_presence(0), ProcessPresence::kGone);
  EXPECT_EQ(process_presence(UINT32_MAX), ProcessPresence::kGone);          // kill(-1, 0): every process
  EXPECT_EQ(process_presence(0x80000000u), ProcessPresence::kGone);         // a process group
  EXPECT_EQ(processes.queries(), 0);
}

TEST(ProcessPresence, TheSystemQueryFindsThisProcess) {
  EXPECT_EQ(process_presence(static_cast<std::uint32_t>(::getpid())), ProcessPresence::kPresent);
}

// What /proc says of a process, read from a folder of the test's own: a stat file that cannot be
// read (here a directory in its place, as a process that ends between the open and the read
// answers ESRCH) tells nothing and never throws; a zombie, or one being collected, has ended.
TEST(ProcessPresence, WhatProcTellsOfAProcess) {
  testing::TempHome home;
  testing::FakeProcessTable processes;
  processes.read_proc_from(home.path().string());
  home.write("sys/kernel/random/boot_id", "b00t\n");
  const struct {
    pid_t pid;
    const char* stat;  // nullptr: a directory in the stat file's place
    bool ended;
    std::optional<std::string> mark;
  } cases[] = {
      {200, "200 (sh) S 1 200 200 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10\n", false, "b00t:4242"},
      {201, "201 (a) b) c) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 1 2\n", false, "b00t:777"},
      {202, "202 (gone) Z 1 202 202 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0\n", true, "b00t:99"},
      {203, "203 (dying) X 1 203 203 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0\n", true, "b00t:5"},
      {204, nullptr, false, std::nullopt},
      {205, "205 (short) S 1 2\n", false, std::nullopt},
      {206, "no name at all\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    processes.answer(c.pid, 0);
    if (c.stat != nullptr) {
      home.write(std::to_string(c.pid) + "/stat", c.stat);
    } else {
      std::filesystem::create_directories(home.path() / std::to_string(c.pid) / "stat");
    }
    EXPECT_EQ(process_start_mark(c.pid), c.mark);
    EXPECT_EQ(process_has_ended(c.pid), c.ended);
  }
  EXPECT_TRUE(process_has_ended(207));  // no such process: gone without reading anything
  EXPECT_EQ(process_start_mark(207), std::nullopt);
}

// The system's own answers: this process runs, a child that exited and is not yet collected has
// ended (a zombie), and so has one collected.
TEST(ProcessPresence, TheSystemTellsAZombieHasEnded) {
  EXPECT_FALSE(process_has_ended(::getpid()));
  EXPECT_TRUE(process_start_mark(::getpid()).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // ended, left uncollected
  EXPECT_EQ(process_presence(static_cast<std::uint32_t>(child)), ProcessPresence::kPresent);
  EXPECT_TRUE(process_has_ended(child));
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(process_has_ended(child));
}

}  // namespace
}  // namespace vevodaz::platform
