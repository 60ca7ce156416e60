#include "engine/platform/process_presence.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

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
// answers ESRCH) tells nothing and never throws; a zombie, or one being collected, has ended,
// unless it is a leader whose other threads still run, or its thread count cannot be read.
TEST(ProcessPresence, WhatProcTellsOfAProcess) {
  testing::TempHome home;
  testing::FakeProcessTable processes;
  processes.read_proc_from(home.path().string());
  home.write("sys/kernel/random/boot_id", "b00t\n");
  const struct {
    pid_t pid;
    const char* stat;    // nullptr: a directory in the stat file's place
    const char* status;  // nullptr: no status file
    bool ended;
    std::optional<std::string> mark;
  } cases[] = {
      {200, "200 (sh) S 1 200 200 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10\n", nullptr, false, "b00t:4242"},
      {201, "201 (a) b) c) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 1 2\n", nullptr, false, "b00t:777"},
      {202, "202 (gone) Z 1 202 202 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0\n", "Name:\tgone\nThreads:\t1\n", true,
       "b00t:99"},
      {203, "203 (dying) X 1 203 203 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0\n", nullptr, true, "b00t:5"},
      {204, nullptr, nullptr, false, std::nullopt},
      {205, "205 (short) S 1 2\n", nullptr, false, std::nullopt},
      {206, "no name at all\n", nullptr, false, std::nullopt},
      // The main thread ended with pthread_exit; the thread holding the lock runs on.
      {207, "207 (leader) Z 1 207 207 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 2 0 31 0 0\n", "Name:\tleader\nThreads:\t2\n",
       false, "b00t:31"},
      {208, "208 (unsure) Z 1 208 208 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 32 0 0\n", nullptr, false, "b00t:32"},
      {209, "209 (unsure) Z 1 209 209 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 33 0 0\n", "Name:\tunsure\nThreads:\tx\n",
       false, "b00t:33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    processes.answer(c.pid, 0);
    if (c.stat != nullptr) {
      home.write(std::to_string(c.pid) + "/stat", c.stat);
    } else {
      std::filesystem::create_directories(home.path() / std::to_string(c.pid) / "stat");
    }
    if (c.status != nullptr) home.write(std::to_string(c.pid) + "/status", c.status);
    EXPECT_EQ(process_start_mark(c.pid), c.mark);
    EXPECT_EQ(process_has_ended(c.pid), c.ended);
  }
  EXPECT_TRUE(process_has_ended(210));  // no such process: gone without reading anything
  EXPECT_EQ(process_start_mark(210), std::nullopt);
}

// A mark is the same whoever reads it: without the boot's id (hidden by a sandbox, or unreadable
// to a process short of file slots) there is none, never one made of the start time alone.
TEST(ProcessPresence, NoMarkWithoutTheBootId) {
  testing::TempHome home;
  testing::FakeProcessTable processes;
  processes.read_proc_from(home.path().string());
  processes.answer(300, 0);
  home.write("300/stat", "300 (sh) S 1 300 300 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10\n");
  EXPECT_EQ(process_start_mark(300), std::nullopt);  // no boot id file
  home.write("sys/kernel/random/boot_id", "");
  EXPECT_EQ(process_start_mark(300), std::nullopt);
  home.write("sys/kernel/random/boot_id", "\n");
  EXPECT_EQ(process_start_mark(300), std::nullopt);
  home.write("sys/kernel/random/boot_id", "b00t\n");
  EXPECT_EQ(process_start_mark(300), "b00t:4242");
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

// /proc/<pid>/stat whole; empty when unreadable. Reads with plain calls only, for a forked child.
std::string stat_fields_for_testing(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// A process whose main thread ended (as with pthread_exit) while another of its threads runs shows its
// leader as a zombie: it has not ended until that thread has.
TEST(ProcessPresence, ALeaderWhoseThreadsRunOnHasNotEnded) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    static int fds[2];
    fds[0] = release[0];
    fds[1] = ready[1];
    pthread_t holder;
    ::pthread_create(
        &holder, nullptr,
        [](void*) -> void* {
          // Waits for the kernel to show the leader as a zombie, then tells the test.
          for (;;) {
            auto fields = stat_fields_for_testing(::getpid());
            if (fields.find(") Z ") != std::string::npos) break;
            ::sched_yield();
          }
          char c = 'r';
          if (::write(fds[1], &c, 1) != 1) ::_exit(2);
          if (::read(fds[0], &c, 1) < 0) ::_exit(3);
          ::_exit(0);
        },
        nullptr);
    // What pthread_exit does in the kernel, without unwinding through the test's frames.
    ::syscall(SYS_exit, 0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(process_has_ended(child));
  EXPECT_TRUE(process_start_mark(child).has_value());
  ::close(release[1]);  // the thread reads end of file and the process ends
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_has_ended(child));
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
}

// This process's namespaces, as the links of /proc/self/ns name them.
TEST(ProcessPresence, OwnNamespacesAreTheLinksOfProcSelf) {
  const auto own = own_namespaces();
  ASSERT_TRUE(own.has_value());
  const std::string pid_link = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  std::error_code ec;
  const std::string time_link = std::filesystem::read_symlink("/proc/self/ns/time", ec).string();
  auto inode = [](const std::string& link) { return link.substr(link.find('[') + 1, link.size() - link.find('[') - 2); };
  EXPECT_EQ(*own, inode(pid_link) + ":" + (ec ? std::string("-") : inode(time_link)));
}

// A process whose main thread has ended (pthread_exit) while another thread runs on is still in
// the namespaces it was in: the links of that thread say them, though its leader's time link is gone.
TEST(ProcessPresence, OwnNamespacesOutliveTheMainThread) {
  const auto parent = own_namespaces();
  ASSERT_TRUE(parent.has_value());
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    static int out;
    out = said[1];
    pthread_t reader;
    ::pthread_create(
        &reader, nullptr,
        [](void*) -> void* {
          // Once the kernel shows the leader as a zombie, its own links are the leader's no more.
          while (stat_fields_for_testing(::getpid()).find(") Z ") == std::string::npos) ::sched_yield();
          const std::string own = own_namespaces().value_or("none");
          const bool sent = ::write(out, own.data(), own.size()) == static_cast<ssize_t>(own.size());
          ::_exit(sent ? 0 : 2);
        },
        nullptr);
    ::syscall(SYS_exit, 0);
  }
  ::close(said[1]);
  std::string told;
  char buf[128];
  for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(said[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(told, *parent);
}

}  // namespace
}  // namespace vevodaz::platform
