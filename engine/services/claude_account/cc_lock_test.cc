#include "engine/services/claude_account/cc_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/platform/child_process.h"
#include "engine/platform/process_presence.h"
#include "engine/services/claude_account/cc_lock_test_support.h"
#include "testing/fake_process_table.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildGuard;
using test_support::OwnRecordOf;

int refuse_for_stress(const char*, const char*) {
  errno = EINVAL;
  return -1;
}

class CcLockTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  LockWait wait() const { return LockWait{&clock_, &sleeper_, {}}; }

  // Sets a directory's modification time to `age` before the manual clock's now.
  void age(const fs::path& dir, std::chrono::nanoseconds by) const {
    const auto at = clock_.utc_now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  }

  // Runs a program in a process of its own, to the end.
  static void run(std::string program, std::vector<std::string> args) {
    platform::SpawnOptions opts;
    opts.program = std::move(program);
    opts.args = std::move(args);
    auto child = platform::spawn(opts);
    ASSERT_TRUE(child.has_value());
    auto out = platform::wait_child_output(std::move(*child), platform::CommandDeadline::none());
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->status.success());
  }

  // Takes the lock in a child process that then ends without releasing it, as a killed switch
  // does; returns the child's (reaped) pid.
  pid_t take_in_a_child_that_dies() const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto held = CcLock::acquire(lock_, {15s, 10s});
      ::_exit(held ? 0 : 1);  // no destructor runs: the lock stays behind
    }
    int status = -1;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::is_directory(lock_));
    return pid;
  }

  // Leaves a lock a taker of ours will break: one older than the stale age, or one whose holder
  // of ours has ended.
  void leave_a_breakable_lock(bool stale) const {
    if (stale) {
      ASSERT_TRUE(fs::create_directories(lock_));
      age(lock_, 16s);
    } else {
      take_in_a_child_that_dies();
    }
  }

  // The owner records in the engine folder.
  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    const auto dir = home_.path() / ".vantrel" / "vevodaz" / "claude-locks";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }

  std::string busy_by_us(pid_t pid) const {
    return "另一个 Vevodaz 进程（pid " + std::to_string(pid) + "）正在切换 Claude 登录，请稍后再切换（占用中的锁: " +
           lock_.string() + "） (Another Vevodaz process (pid " + std::to_string(pid) +
           ") is switching the Claude sign-in right now. Try switching again in a moment. (Lock in use: " +
           lock_.string() + "))";
  }

  testing::ManualClock clock_;
  testing::ManualSleeper sleeper_{clock_};
  fs::path lock_ = home_.path() / ".claude" / ".storage-write.lock";
};

// A lock our own killed process left is fresh by any clock, yet its holder is known to be gone:
// it is taken over without a pause, and the next holder's release leaves nothing behind.
TEST_F(CcLockTest, ALockOurEndedProcessLeftIsTakenOverAtOnce) {
  take_in_a_child_that_dies();
  ASSERT_EQ(records().size(), 1u);
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses(), 0);
    EXPECT_EQ(records().size(), 1u);  // now ours
  }
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_TRUE(records().empty());
}

// The record names its process by pid and start: a pid given again to a later process (here a
// running one) does not keep the ended holder's lock.
TEST_F(CcLockTest, APidGivenAgainDoesNotKeepTheLock) {
  const pid_t dead = take_in_a_child_that_dies();
  ASSERT_EQ(records().size(), 1u);
  const auto record = records()[0];
  std::string line = ::vevodaz::testing::read_file(record).value();
  ASSERT_TRUE(line.starts_with(std::to_string(dead) + " "));
  line.replace(0, std::to_string(dead).size(), std::to_string(::getppid()));
  std::ofstream(record, std::ios::trunc) << line;
  auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_EQ(sleeper_.pauses(), 0);
}

// A holder of ours that still runs is waited for, and the message names the lock and the process
// holding it, not Claude Code. A directory that Claude Code re-made after ours is Claude Code's:
// our old record does not speak for it.
TEST_F(CcLockTest, LiveHoldersAndOtherDirectoriesAreWaitedForAndNamed) {
  {
    auto first = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(first.has_value());
    auto second = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().key(), "claude.snapshot.lock_busy");
    EXPECT_EQ(second.error().to_string(), busy_by_us(::getpid()));
    EXPECT_EQ(sleeper_.pauses(), 100);
  }
  take_in_a_child_that_dies();
  ASSERT_EQ(::rmdir(lock_.c_str()), 0);
  ASSERT_EQ(::mkdir(lock_.c_str(), 0777), 0);
  age(lock_, 1s);
  auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos) << lock.error().to_string();
  EXPECT_TRUE(fs::is_directory(lock_));
}

// A holder of ours in another process that is still running keeps its lock however many times
// it is asked for: the busy message names that process. Once it has ended (without releasing),
// the lock is taken over at once.
TEST_F(CcLockTest, ALiveHolderInAnotherProcessIsWaitedForThenTakenOverOnceItEnds) {
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    auto held = CcLock::acquire(lock_, {15s, 10s});
    const char said = held ? 'y' : 'n';
    if (::write(ready[1], &said, 1) != 1) ::_exit(2);
    char ignored;
    while (::read(hold[0], &ignored, 1) > 0) {
    }
    ::_exit(0);  // ends holding the lock: no destructor runs
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(said, 'y');

  auto busy = CcLock::acquire(lock_, {15s, 10s}, wait());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().key(), "claude.snapshot.lock_busy");
  EXPECT_EQ(busy.error().to_string(), busy_by_us(child));
  EXPECT_EQ(sleeper_.pauses(), 100);
  EXPECT_TRUE(fs::is_directory(lock_));

  ::close(hold[1]);  // the child reads the end and exits
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int pauses = sleeper_.pauses();
  auto taken = CcLock::acquire(lock_, {15s, 10s}, wait());
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  EXPECT_EQ(sleeper_.pauses(), pauses);
}

// A holder killed at every step of taking a free lock: whatever it left, the next acquire takes
// the lock without a pause, and once that one is released nothing of either is left (no staging
// directory beside the lock, no owner record).
TEST_F(CcLockTest, AHolderKilledAtAnyStepOfTakingTheLockLeavesItFreeAtOnce) {
  for (std::string point : {"staged", "recording", "recorded", "placed"}) {
    SCOPED_TRACE(point);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LockWait killed;
      killed.on_step = [&point](std::string_view at) {
        if (at == point) ::kill(::getpid(), SIGKILL);
      };
      auto held = CcLock::acquire(lock_, {15s, 10s}, killed);
      ::_exit(held ? 0 : 1);  // not killed: the test fails below
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    const int pauses = sleeper_.pauses();
    {
      auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
      ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      EXPECT_EQ(sleeper_.pauses(), pauses);
      EXPECT_EQ(records().size(), 1u);
    }
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
  }
}

// What one thread tells another: events set once, waited for by either.
class Events {
 public:
  void set(const std::string& name) {
    std::lock_guard lock(mutex_);
    set_.push_back(name);
    changed_.notify_all();
  }
  // Waits until one of `names` is set.
  void wait_any(std::initializer_list<std::string> names) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& name) { return std::find(set_.begin(), set_.end(), name) != set_.end(); });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> set_;
};

// Two takers of ours at once, the second let in while the first has written its record and not
// yet renamed its directory: held there until the first holds the lock, or run to its end first.
// Whichever renames first holds the lock with its own record; the other is told that one of ours
// holds it, not Claude Code, and leaves nothing of its own. Nothing of either is left once the
// holder lets go.
TEST_F(CcLockTest, TwoTakersAtOnceNeverTouchEachOthersRecord) {
  for (const bool second_waits_for_first : {true, false}) {
    SCOPED_TRACE(second_waits_for_first ? "second held until the first holds" : "second run to its end first");
    Events events;
    testing::ManualClock second_clock;
    testing::ManualSleeper second_sleeper{second_clock};
    LockWait second_wait{&second_clock, &second_sleeper, {}};
    if (second_waits_for_first) {
      // At its rename, or at its first pause if it never gets there.
      second_wait.on_step = [&](std::string_view at) {
        if (at != "recorded") return;
        events.set("second at its rename");
        events.wait_any({"first done"});
      };
      second_sleeper.on_sleep([&] {
        events.set("second waits");
        events.wait_any({"first done"});
      });
    }
    std::optional<Result<CcLock>> second;
    std::thread second_taker;

    LockWait first_wait = wait();
    bool let_in = false;
    first_wait.on_step = [&](std::string_view at) {
      if (at != "recorded" || std::exchange(let_in, true)) return;
      second_taker = std::thread([&] {
        second.emplace(CcLock::acquire(lock_, {15s, 10s}, second_wait));
        events.set("second done");
      });
      events.wait_any({"second at its rename", "second waits", "second done"});
    };
    {
      auto first = CcLock::acquire(lock_, {15s, 10s}, first_wait);
      events.set("first done");
      if (second_taker.joinable()) second_taker.join();
      ASSERT_TRUE(second.has_value());
      // Held until the first holds: the first wins. Run to its end: the second does.
      Result<CcLock>& holder = second_waits_for_first ? first : *second;
      Result<CcLock>& refused = second_waits_for_first ? *second : first;
      ASSERT_TRUE(holder.has_value()) << holder.error().to_string();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().to_string(), busy_by_us(::getpid()));
      EXPECT_TRUE(OwnRecordOf(holder->record(), lock_));
      EXPECT_EQ(records(), std::vector<fs::path>{holder->record()});
      EXPECT_EQ(std::distance(fs::directory_iterator(lock_.parent_path()), fs::directory_iterator()), 1);
      second.reset();
    }
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(lock_.parent_path()));
  }
}

// A taker of ours that is stopped, or killed and not yet collected by its parent (a zombie),
// anywhere before its directory has the lock's name holds nothing: the next taker takes the lock
// at once. Once the first ends, nothing of it is left.
TEST_F(CcLockTest, ATakerStoppedOrKilledOnItsWayNeverHoldsUpTheNext) {
  for (const bool stopped : {true, false}) {
    for (std::string point : {"staged", "recording", "recorded"}) {
      SCOPED_TRACE(std::string(stopped ? "stopped at " : "killed, not collected, at ") + point);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        LockWait halted;
        halted.on_step = [&point, stopped](std::string_view at) {
          if (at == point) ::raise(stopped ? SIGSTOP : SIGKILL);
        };
        // Let go on, it finds the lock taken and gives up at once.
        auto held = CcLock::acquire(lock_, {15s, 0s}, halted);
        ::_exit(held ? 0 : 3);
      }
      ChildGuard guard(pid);
      siginfo_t info{};
      // Stopped, or ended and left for us to collect.
      ASSERT_EQ(::waitid(P_PID, pid, &info, (stopped ? WSTOPPED : WEXITED) | WNOWAIT), 0);
      if (!stopped) EXPECT_TRUE(platform::process_has_ended(pid));

      const int pauses = sleeper_.pauses();
      {
        auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
        ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
        EXPECT_EQ(sleeper_.pauses(), pauses);
        EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
        if (stopped) {
          ASSERT_EQ(::kill(pid, SIGCONT), 0);
          const int status = guard.collect();
          ASSERT_TRUE(WIFEXITED(status)) << status;
          EXPECT_EQ(WEXITSTATUS(status), 3);  // refused, and cleaned up after itself
          EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
        }
      }
      if (!stopped) guard.collect();
      {
        auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());  // sweeps what an ended taker left
        ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      }
      EXPECT_FALSE(fs::exists(lock_));
      EXPECT_TRUE(records().empty());
      EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
    }
  }
}

// A holder of ours killed while it holds, whose parent has not collected it yet: its id still
// answers, but a zombie never lets go, so its lock is taken over at once.
TEST_F(CcLockTest, AHolderKilledAndNotYetCollectedIsTakenOverAtOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = CcLock::acquire(lock_, {15s, 10s});
    if (held) ::raise(SIGKILL);
    ::_exit(1);
  }
  ChildGuard guard(pid);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_code, CLD_KILLED);
  ASSERT_EQ(platform::process_presence(static_cast<std::uint32_t>(pid)), platform::ProcessPresence::kPresent);
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses(), 0);
    EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
    EXPECT_EQ(records(), std::vector<fs::path>{lock->record()});
  }
  EXPECT_TRUE(records().empty());
}

// A holder of ours that stops (or hangs) past the stale age loses its lock as any holder does:
// the directory is broken and taken at once, whatever its record says. When it goes on, its
// release leaves the new holder's lock and record alone.
TEST_F(CcLockTest, AHolderStoppedPastTheStaleAgeLosesItsLockAtOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      auto held = CcLock::acquire(lock_, {15s, 10s});
      if (!held) ::_exit(1);
      ::raise(SIGSTOP);
    }  // released once it goes on
    ::_exit(0);
  }
  ChildGuard guard(pid);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT), 0);
  ASSERT_TRUE(fs::is_directory(lock_));
  ASSERT_EQ(records().size(), 1u);
  // A stale age after it by the file system's clock, the lock made in its place is told apart
  // from the stopped holder's even on its inode; the age is set by hand, the clock waited for.
  struct stat held {};
  ASSERT_EQ(::stat(lock_.c_str(), &held), 0);
  ASSERT_NO_FATAL_FAILURE(test_support::wait_until_file_times_pass(lock_.parent_path(), held.st_mtim));
  age(lock_, 16s);
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses(), 0);
    EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const int status = guard.collect();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
  }
  EXPECT_FALSE(fs::exists(lock_));
}

// Takers in threads and processes, on one lock and on two, with renaming without replacing and
// without: no lock is ever held by two at once, and none is held without its holder's own record.
TEST_F(CcLockTest, ManyTakersNeverHoldALockWithoutTheirOwnRecord) {
  constexpr int kProcesses = 3, kThreads = 3, kHolds = 40;
  const struct {
    const char* name;
    int locks;
    RenameNoReplace rename;
  } cases[] = {{"one lock", 1, nullptr},
               {"two locks", 2, nullptr},
               {"one lock, made in place", 1, &refuse_for_stress},
               {"two locks, made in place", 2, &refuse_for_stress}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_rename_noreplace_for_testing(c.rename);
    const fs::path locks[] = {lock_, lock_.parent_path() / ".oauth_refresh.lock"};
    fs::create_directories(lock_.parent_path());
    // One taker: kHolds holds, alternating between the locks; what went wrong, counted.
    auto taker = [&](int seed) {
      testing::ManualClock clock;
      testing::ManualSleeper sleeper{clock};
      sleeper.on_sleep([] { std::this_thread::yield(); });
      int faults = 0;
      // Told on standard error, from whichever process.
      auto fault = [&faults](const std::string& what) {
        ++faults;
        std::fprintf(stderr, "pid %d: %s\n", static_cast<int>(::getpid()), what.c_str());
      };
      for (int i = 0; i < kHolds; ++i) {
        const fs::path& lock = locks[(i + seed) % c.locks];
        auto held = CcLock::acquire(lock, {24h, 24h}, LockWait{&clock, &sleeper, {}});
        if (!held) {
          fault("not taken: " + held.error().to_string());
          continue;
        }
        if (auto own = OwnRecordOf(held->record(), lock); !own) fault(std::string("taken: ") + own.message());
        const fs::path mark = lock.native() + ".held";  // only one holder makes it
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
          fault("held by two at once");
          continue;
        }
        ::close(fd);
        std::this_thread::yield();
        if (auto own = OwnRecordOf(held->record(), lock); !own) fault(std::string("holding: ") + own.message());
        ::unlink(mark.c_str());
      }
      return faults;
    };
    auto run_threads = [&] {
      std::vector<std::thread> threads;
      std::atomic<int> faults{0};
      for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { faults += taker(t); });
      for (auto& t : threads) t.join();
      return faults.load();
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) ::_exit(std::min(run_threads(), 100));
      children.push_back(pid);
    }
    EXPECT_EQ(run_threads(), 0);
    for (pid_t pid : children) {
      int status = -1;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "faults in a child: " << WEXITSTATUS(status);
    }
    set_rename_noreplace_for_testing(nullptr);
    for (const auto& lock : locks) EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
  }
}

// Renaming without replacing, as this file system does, and as the fallback where it does not
// (the directory made in place, its record after it).
struct RenameCase {
  const char* name;
  RenameNoReplace rename;  // nullptr: the system's renameat2
};
template <int Refusal>
int refuse(const char*, const char*) {
  errno = Refusal;
  return -1;
}
constexpr RenameCase kRenames[] = {
    {"renameat2", nullptr}, {"EINVAL", &refuse<EINVAL>}, {"ENOSYS", &refuse<ENOSYS>}, {"ENOTSUP", &refuse<ENOTSUP>}};

// The rename a test's takers use, until it ends.
class RenameFor {
 public:
  explicit RenameFor(const RenameCase& c) { set_rename_noreplace_for_testing(c.rename); }
  ~RenameFor() { set_rename_noreplace_for_testing(nullptr); }
};

// Where the file system cannot rename without replacing, the lock is still taken without a pause,
// with its record, and released without a trace.
TEST_F(CcLockTest, WithoutRenamingWithoutReplacingAFreeLockIsMadeInPlace) {
  for (const auto& c : kRenames) {
    SCOPED_TRACE(c.name);
    RenameFor renaming(c);
    const int pauses = sleeper_.pauses();
    {
      auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
      ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      EXPECT_EQ(sleeper_.pauses(), pauses);
      EXPECT_EQ(records(), std::vector<fs::path>{lock->record()});
      EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
      EXPECT_EQ(fs::directory_iterator(lock_.parent_path())->path(), lock_);
      EXPECT_EQ(std::distance(fs::directory_iterator(lock_.parent_path()), fs::directory_iterator()), 1);
      // Another taker of ours waits for it.
      auto second = CcLock::acquire(lock_, {15s, 1s}, wait());
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().to_string(), busy_by_us(::getpid()));
    }
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(lock_.parent_path()));
  }
}

// Claude Code makes the lock after we looked and before our directory takes its name: the lock
// stays Claude Code's (the very directory it made), we wait for it, and nothing of ours is left
// behind, neither the staging directory nor our record.
TEST_F(CcLockTest, ALockClaudeCodeMakesBeforeOurRenameStaysItsOwn) {
  for (const auto& c : kRenames) {
    SCOPED_TRACE(c.name);
    RenameFor renaming(c);
    LockWait racing = wait();
    struct stat made {};
    racing.on_step = [&](std::string_view at) {
      if (at == "recorded" && !fs::exists(lock_)) {
        ASSERT_EQ(::mkdir(lock_.c_str(), 0777), 0);
        ASSERT_EQ(::stat(lock_.c_str(), &made), 0);
      }
    };
    const int pauses = sleeper_.pauses();
    auto lock = CcLock::acquire(lock_, {15s, 10s}, racing);
    struct stat now {};
    ASSERT_EQ(::stat(lock_.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino);
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos)
        << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses() - pauses, 100);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(lock_.parent_path()), fs::directory_iterator()), 1);
    ASSERT_EQ(::rmdir(lock_.c_str()), 0);  // Claude Code lets go
  }
}

// The staging directories beside the lock that ended processes left are removed by the next
// acquire, in the shape takers use (".vzstage.<digest of the lock's name>.<pid>.<token>") and in the
// one earlier versions used ("<lock's name>.vzstage.<pid>.<token>"); those of processes that still run
// (another user's included, and this one, whose other threads may be taking the lock) stay, as
// does every name that is not a staging name of this lock.
TEST_F(CcLockTest, OnlyStagingDirectoriesOfEndedProcessesAreSwept) {
  testing::FakeProcessTable processes;
  processes.answer(4242, 0);      // runs
  processes.answer(4343, EPERM);  // another user's: runs
  // every other pid is gone, this process's too by the table: only its own pid keeps it
  const std::string lock = lock_.filename().string();
  const std::string stage = ".vzstage." + test_support::sha256_hex(lock).substr(0, 16) + ".";
  const std::string other_stage = ".vzstage." + test_support::sha256_hex(".oauth_refresh.lock").substr(0, 16) + ".";
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {lock + ".vzstage.4242.0", true},
      {lock + ".vzstage.4343.7", true},
      {lock + ".vzstage." + std::to_string(::getpid()) + ".3", true},
      {lock + ".vzstage.4444.1", false},
      {lock + ".vzstage.4444.x", true},
      {lock + ".vzstage.4444", true},
      {".oauth_refresh.lock.vzstage.4444.1", true},
      {stage + "4242.0a", true},
      {stage + "4343.7", true},
      {stage + std::to_string(::getpid()) + ".3", true},
      {stage + "4444.1f", false},
      {stage + "4445.x", true},
      {stage + "4446", true},
      {other_stage + "4444.1", true},
  };
  fs::create_directories(lock_.parent_path());
  for (const auto& c : cases) ASSERT_EQ(::mkdir((lock_.parent_path() / c.name).c_str(), 0777), 0) << c.name;
  {
    auto taken = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  }
  for (const auto& c : cases) EXPECT_EQ(fs::is_directory(lock_.parent_path() / c.name), c.stays) << c.name;
}

TEST_F(CcLockTest, StaleLocksAreBrokenAtOnceFreshOnesWaitedForUpToTheBudget) {
  const struct {
    std::chrono::seconds age;
    bool taken;
    int pauses;
  } cases[] = {
      {16s, true, 0},      // older than 15 s: left over, broken without a pause
      {15s, true, 1},      // exactly the stale age is not older: broken once 100 ms later
      {1s, false, 100},    // fresh all through the 10 s budget
      {-30s, false, 100},  // stamped in the future: fresh
  };
  for (const auto& c : cases) {
    fs::create_directories(lock_);
    age(lock_, c.age);
    const int pauses = sleeper_.pauses();
    const auto started = clock_.steady_now();
    auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
    if (c.taken) {
      ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      EXPECT_EQ(sleeper_.pauses() - pauses, c.pauses);
      EXPECT_TRUE(fs::is_directory(lock_));
      EXPECT_NE(lock->modified()->tv_sec, 0);
    } else {
      ASSERT_FALSE(lock.has_value()) << c.age.count();
      EXPECT_EQ(lock.error().key(), "claude.snapshot.lock_busy");
      EXPECT_EQ(lock.error().to_string(),
                "Claude Code 正在使用登录信息（刷新或登录中），请稍后再切换（占用中的锁: " + lock_.string() +
                    "） (Claude Code is using its sign-in right now (refreshing or signing in). Try switching again "
                    "in a moment. (Lock in use: " + lock_.string() + "))");
      EXPECT_EQ(sleeper_.pauses() - pauses, c.pauses);  // 100 ms apart over 10 s
      EXPECT_EQ(clock_.steady_now() - started, 10s);
      EXPECT_TRUE(fs::is_directory(lock_));  // somebody else's: left in place
      fs::remove(lock_);
    }
  }
}

TEST_F(CcLockTest, ALockAnotherProcessHoldsIsWaitedForUntilItGoes) {
  run("/bin/mkdir", {"-p", lock_.string()});
  sleeper_.on_sleep([&] {
    if (sleeper_.pauses() == 3) run("/bin/rmdir", {lock_.string()});
  });
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses(), 3);
    EXPECT_EQ(lock->path(), lock_);
    ASSERT_TRUE(lock->modified().has_value());
    // While we hold it, the other process cannot take it.
    platform::SpawnOptions opts;
    opts.program = "/bin/mkdir";
    opts.args = {lock_.string()};
    auto child = platform::spawn(opts);
    ASSERT_TRUE(child.has_value());
    auto out = platform::wait_child_output(std::move(*child), platform::CommandDeadline::none());
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->status.success());
  }
  EXPECT_FALSE(fs::exists(lock_));  // released
}

TEST_F(CcLockTest, MissingParentsAreCreated) {
  auto lock = CcLock::acquire(home_.path() / "a" / "b" / "c.lock", {10s, 8s}, wait());
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_TRUE(fs::is_directory(home_.path() / "a" / "b" / "c.lock"));
  // A parent that is a file cannot be repaired: an I/O error, not a wait.
  home_.write("file", "x");
  auto blocked = CcLock::acquire(home_.path() / "file" / "x.lock", {10s, 8s}, wait());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is<AppError::Io>()) << blocked.error().to_string();
}

TEST_F(CcLockTest, ReleaseLeavesALockSomebodyElseTookOver) {
  testing::LogCapture logs;
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(lock.has_value());
    // Another process broke it as stale and holds its own now.
    fs::remove(lock_);
    fs::create_directory(lock_);
    age(lock_, 1s);
  }
  EXPECT_TRUE(fs::is_directory(lock_));
  EXPECT_EQ(logs.count("services::claude_account", spdlog::level::warn,
                       "[ClaudeAccount] 锁已被别人接管，不删除: " + lock_.string()),
            1);
  fs::remove(lock_);
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(lock.has_value());
    fs::remove(lock_);  // gone before the release: nothing to remove, the same warning
  }
  EXPECT_EQ(logs.count("services::claude_account", spdlog::level::warn,
                       "[ClaudeAccount] 锁已被别人接管，不删除: " + lock_.string()),
            2);
}

// A taker of ours judged the lock breakable (left by a holder of ours that ended, or stale) and
// was held up before breaking it; meanwhile another taker of ours broke it and holds the lock, or
// the lock was released and Claude Code made it again with a plain mkdir. Either way the first
// taker removes nothing, holds nothing and waits, naming whoever holds it; nothing is left once
// that one lets go. Renaming without replacing and in place alike.
TEST_F(CcLockTest, ABreakRemovesOnlyTheDirectoryItJudged) {
  for (const RenameCase& renaming : {kRenames[0], kRenames[1]}) {
    for (const bool stale : {false, true}) {
      for (const bool ours_meanwhile : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, then {}", renaming.name, stale ? "stale" : "its holder of ours ended",
                                 ours_meanwhile ? "another taker of ours takes it" : "Claude Code makes it again"));
        RenameFor renamed(renaming);
        ASSERT_NO_FATAL_FAILURE(leave_a_breakable_lock(stale));
        std::optional<Result<CcLock>> other;
        struct stat judged {}, made {};
        int told = 0;
        LockWait first = wait();
        first.on_step = [&](std::string_view at) {
          if (at != "judged" || told++ > 0) return;
          ASSERT_EQ(::stat(lock_.c_str(), &judged), 0);
          // Made again later than the judged one by the file system's clock, as a release and a
          // new take are, whether the clock moves in ticks or seconds.
          ASSERT_NO_FATAL_FAILURE(test_support::wait_until_file_times_pass(lock_.parent_path(), judged.st_mtim));
          if (ours_meanwhile) {
            other.emplace(CcLock::acquire(lock_, {15s, 10s}, wait()));
          } else {
            ASSERT_EQ(::rmdir(lock_.c_str()), 0);
            ASSERT_EQ(::mkdir(lock_.c_str(), 0777), 0);
          }
          ASSERT_EQ(::stat(lock_.c_str(), &made), 0);
          // What a record can tell apart.
          ASSERT_FALSE(made.st_ino == judged.st_ino && made.st_mtim.tv_sec == judged.st_mtim.tv_sec &&
                       made.st_mtim.tv_nsec == judged.st_mtim.tv_nsec);
        };
        const int pauses = sleeper_.pauses();
        auto lock = CcLock::acquire(lock_, {15s, 1s}, first);
        ASSERT_EQ(told, 1);
        EXPECT_EQ(sleeper_.pauses() - pauses, 10);  // the other taker took it without a pause
        ASSERT_FALSE(lock.has_value());
        struct stat now {};
        ASSERT_EQ(::stat(lock_.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, made.st_ino);
        EXPECT_EQ(now.st_mtim.tv_nsec, made.st_mtim.tv_nsec);
        if (ours_meanwhile) {
          ASSERT_TRUE(other.has_value() && other->has_value());
          EXPECT_EQ(lock.error().to_string(), busy_by_us(::getpid()));
          EXPECT_TRUE(OwnRecordOf((*other)->record(), lock_));
          EXPECT_EQ(records(), std::vector<fs::path>{(*other)->record()});
          other.reset();
        } else {
          EXPECT_NE(lock.error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos)
              << lock.error().to_string();
          EXPECT_TRUE(records().empty());
          ASSERT_EQ(::rmdir(lock_.c_str()), 0);  // Claude Code lets go
        }
        EXPECT_FALSE(fs::exists(lock_));
        EXPECT_TRUE(records().empty());
        EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
      }
    }
  }
}

// A taker of ours breaking a lock (left by a holder of ours that ended, or stale) is held up
// between judging it a second time and removing it, and another taker of ours comes for the same
// lock then: that one breaks nothing and gives up (its budget spent), and the first holds the
// lock with its own record, nobody else beside it.
TEST_F(CcLockTest, NoTwoTakersOfOursBreakTheSameDirectory) {
  for (const RenameCase& renaming : {kRenames[0], kRenames[1]}) {
    for (const bool stale : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", renaming.name, stale ? "stale" : "its holder of ours ended"));
      RenameFor renamed(renaming);
      ASSERT_NO_FATAL_FAILURE(leave_a_breakable_lock(stale));
      struct stat judged {};
      ASSERT_EQ(::stat(lock_.c_str(), &judged), 0);
      std::optional<Result<CcLock>> other;
      LockWait first = wait();
      first.on_step = [&](std::string_view at) {
        if (at != "breaking" || other) return;
        other.emplace(CcLock::acquire(lock_, {15s, 0s}, wait()));
        struct stat now {};
        ASSERT_EQ(::stat(lock_.c_str(), &now), 0);  // still the one judged
        EXPECT_EQ(now.st_ino, judged.st_ino);
        EXPECT_EQ(now.st_mtim.tv_nsec, judged.st_mtim.tv_nsec);
      };
      {
        auto lock = CcLock::acquire(lock_, {15s, 10s}, first);
        ASSERT_TRUE(other.has_value());
        EXPECT_FALSE(other->has_value());
        other.reset();
        ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
        EXPECT_EQ(sleeper_.pauses(), 0);
        EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
        EXPECT_EQ(records(), std::vector<fs::path>{lock->record()});
      }
      EXPECT_FALSE(fs::exists(lock_));
      EXPECT_TRUE(records().empty());
      EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
    }
  }
}

// A taker of ours places the lock and ends holding it while another looks through the lock's
// records for what ended takers left: its record names the lock as it is once its writer is
// found ended, so it stays, and the lock is taken over at once rather than waited out as Claude
// Code's.
TEST_F(CcLockTest, ALockPlacedWhileItsRecordsAreLookedThroughKeepsItsRecord) {
  LockWait looking = wait();
  bool let_in = false;
  looking.on_step = [&](std::string_view at) {
    if (at != "looking" || std::exchange(let_in, true)) return;
    take_in_a_child_that_dies();
  };
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, looking);
    ASSERT_TRUE(let_in);
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses(), 0);
    EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
    EXPECT_EQ(records(), std::vector<fs::path>{lock->record()});
  }
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_TRUE(records().empty());
}

// A taker of ours is on its way, its record's file made and still empty, when another reads the
// lock's records: to that one it is no record yet. The first then finishes it, places the lock
// and ends holding it before the other judges what it read. The record stays, finished, and the
// lock is taken over at once, never left without its record to be waited out as Claude Code's.
TEST_F(CcLockTest, ARecordFinishedAfterItWasReadStaysWithItsLock) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LockWait halted;
    halted.on_step = [](std::string_view at) {
      if (at == "recording") ::raise(SIGSTOP);
      if (at == "placed") ::raise(SIGKILL);  // ends holding the lock
    };
    auto held = CcLock::acquire(lock_, {15s, 0s}, halted);
    ::_exit(3);  // not killed: the test fails below
  }
  ChildGuard guard(pid);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT), 0);
  ASSERT_EQ(records().size(), 1u);
  LockWait looking = wait();
  bool let_on = false;
  looking.on_step = [&](std::string_view at) {
    if (at != "looked" || std::exchange(let_on, true)) return;
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, pid, &ended, WEXITED | WNOWAIT), 0);  // ended, left uncollected
    ASSERT_EQ(ended.si_code, CLD_KILLED);
  };
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, looking);
    ASSERT_TRUE(let_on);
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses(), 0);
    EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
    EXPECT_EQ(records(), std::vector<fs::path>{lock->record()});
  }
  guard.collect();
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
}

// A taker of ours killed in its release, once its record is gone and before its directory is, or
// in a break, once the ended holder's record is gone and before the directory is, leaves a lock
// without a record: waited for as Claude Code's until it is stale, then broken. Never a record
// that outlived its directory, which could name the next one made there.
TEST_F(CcLockTest, AKillInAReleaseOrABreakLeavesALockWithoutARecordNeverARecordWithoutItsLock) {
  for (const std::string point : {"releasing", "breaking"}) {
    SCOPED_TRACE(point);
    if (point == "breaking") take_in_a_child_that_dies();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LockWait killed;
      killed.on_step = [&point](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      };
      {
        auto held = CcLock::acquire(lock_, {15s, 10s}, killed);
        if (!held) ::_exit(1);
      }
      ::_exit(0);  // not killed: the test fails below
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(fs::is_directory(lock_));
    EXPECT_TRUE(records().empty());

    const int pauses = sleeper_.pauses();
    auto waited = CcLock::acquire(lock_, {15s, 1s}, wait());
    ASSERT_FALSE(waited.has_value());
    EXPECT_NE(waited.error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos)
        << waited.error().to_string();
    EXPECT_EQ(sleeper_.pauses() - pauses, 10);
    age(lock_, 16s);
    {
      auto taken = CcLock::acquire(lock_, {15s, 1s}, wait());
      ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
      EXPECT_TRUE(OwnRecordOf(taken->record(), lock_));
    }
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
  }
}

// Between a taker's second judgement of a breakable lock and its removal, the lock is let go and
// made again by Claude Code (a plain rmdir and mkdir), later than the judged one by the file
// system's clock: the last look at what has the lock's name finds another directory, even on the
// judged one's inode, and the fresh lock is left alone and waited for.
TEST_F(CcLockTest, TheLastLookBeforeABreakLeavesALockMadeAgainAlone) {
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale" : "its holder of ours ended");
    ASSERT_NO_FATAL_FAILURE(leave_a_breakable_lock(stale));
    struct stat judged {}, made {};
    int told = 0;
    LockWait racing = wait();
    racing.on_step = [&](std::string_view at) {
      if (at != "judged again" || told++ > 0) return;
      ASSERT_EQ(::stat(lock_.c_str(), &judged), 0);
      ASSERT_EQ(::rmdir(lock_.c_str()), 0);
      ASSERT_NO_FATAL_FAILURE(test_support::wait_until_file_times_pass(lock_.parent_path(), judged.st_mtim));
      ASSERT_EQ(::mkdir(lock_.c_str(), 0777), 0);
      ASSERT_EQ(::stat(lock_.c_str(), &made), 0);
    };
    const int pauses = sleeper_.pauses();
    auto lock = CcLock::acquire(lock_, {15s, 1s}, racing);
    ASSERT_EQ(told, 1);
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos)
        << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses() - pauses, 10);
    struct stat now {};
    ASSERT_EQ(::stat(lock_.c_str(), &now), 0);  // Claude Code's, never removed
    EXPECT_EQ(now.st_ino, made.st_ino);
    EXPECT_EQ(now.st_mtim.tv_sec, made.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, made.st_mtim.tv_nsec);
    ASSERT_EQ(::rmdir(lock_.c_str()), 0);  // Claude Code lets go
    {
      auto next = CcLock::acquire(lock_, {15s, 1s}, wait());  // and the ended holder's record goes
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
    }
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
  }
}

// What the flock seams answer in a test: an open or a flock that fails with `E`.
template <int E>
int open_fails(const char*) {
  errno = E;
  return -1;
}
template <int E>
int flock_fails(int, int) {
  errno = E;
  return -1;
}

// The folder to put another in the place of, the first time it is flocked, and the time the stale
// lock made in the new one is given.
fs::path g_folder_to_replace;
timespec g_stale_time{};

int flock_once_replaced(int fd, int operation) {
  if (!g_folder_to_replace.empty()) {
    const fs::path folder = std::exchange(g_folder_to_replace, {});
    std::error_code ec;
    fs::rename(folder, folder.native() + ".moved", ec);
    const fs::path lock = folder / ".storage-write.lock";
    fs::create_directories(lock, ec);
    const timespec times[2] = {g_stale_time, g_stale_time};
    ::utimensat(AT_FDCWD, lock.c_str(), times, 0);
  }
  return ::flock(fd, operation);
}

// The seams of the flock, until the test is done with them.
struct FolderSeams {
  FolderSeams(OpenFolder open, FolderFlock flock) {
    set_open_folder_for_testing(open);
    set_flock_for_testing(flock);
  }
  ~FolderSeams() { restore(); }
  static void restore() {
    set_open_folder_for_testing(nullptr);
    set_flock_for_testing(nullptr);
  }
};

// A stale lock, and its breaker's flock on the lock's folder not to be had: the folder cannot be
// opened (a process short of file slots, a folder it may not read), another taker of ours holds
// the flock, or it fails for any other reason than the file system refusing flock. The breaker
// breaks nothing and tries again after each pause, so no two of ours ever break at once. Where
// the file system refuses flock, it breaks unserialised, at once. A folder put in the place of the
// one flocked is not the one flocked: that attempt breaks nothing, the next flocks the new folder
// and breaks there.
TEST_F(CcLockTest, ABreakerWithoutTheFolderFlockBreaksNothing) {
  constexpr int kNever = -1;
  const struct {
    const char* name;
    OpenFolder open;
    FolderFlock flock;
    bool replace;
    int pauses;  // before the lock is taken; kNever: it is waited for to the end of the budget
  } rows[] = {
      {"the folder cannot be opened: this process short of file slots", &open_fails<EMFILE>, nullptr, false, kNever},
      {"the folder cannot be opened: the system short of file slots", &open_fails<ENFILE>, nullptr, false, kNever},
      {"the folder may not be read", &open_fails<EACCES>, nullptr, false, kNever},
      {"another taker of ours holds the flock", nullptr, &flock_fails<EWOULDBLOCK>, false, kNever},
      {"the flock fails otherwise", nullptr, &flock_fails<EBADF>, false, kNever},
      {"the file system refuses flock: EINVAL", nullptr, &flock_fails<EINVAL>, false, 0},
      {"the file system refuses flock: ENOLCK", nullptr, &flock_fails<ENOLCK>, false, 0},
      {"the file system refuses flock: EOPNOTSUPP", nullptr, &flock_fails<EOPNOTSUPP>, false, 0},
      {"the file system refuses flock: ENOSYS", nullptr, &flock_fails<ENOSYS>, false, 0},
      {"another folder put in the place of the one flocked", nullptr, &flock_once_replaced, true, 1},
  };
  const fs::path folder = lock_.parent_path();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fs::create_directories(lock_));
    age(lock_, 16s);
    struct stat judged {};
    ASSERT_EQ(::stat(lock_.c_str(), &judged), 0);
    if (row.replace) {
      g_folder_to_replace = folder;
      g_stale_time = judged.st_mtim;
    }
    const int pauses = sleeper_.pauses();
    std::optional<Result<CcLock>> lock;
    {
      FolderSeams seams(row.open, row.flock);
      lock.emplace(CcLock::acquire(lock_, {15s, 1s}, wait()));
    }
    if (row.pauses == kNever) {
      ASSERT_FALSE(lock->has_value());
      EXPECT_NE(lock->error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos)
          << lock->error().to_string();
      EXPECT_EQ(sleeper_.pauses() - pauses, 10);
      struct stat now {};
      ASSERT_EQ(::stat(lock_.c_str(), &now), 0);  // never broken
      EXPECT_EQ(now.st_ino, judged.st_ino);
      ASSERT_EQ(::rmdir(lock_.c_str()), 0);
    } else {
      ASSERT_TRUE(lock->has_value()) << lock->error().to_string();
      EXPECT_EQ(sleeper_.pauses() - pauses, row.pauses);
      EXPECT_TRUE(OwnRecordOf((*lock)->record(), lock_));
      lock.reset();
      EXPECT_FALSE(fs::exists(lock_));
    }
    lock.reset();
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(folder)) << (*fs::directory_iterator(folder)).path();
    fs::remove_all(folder.native() + ".moved");
  }
}

// A holder of ours held up in its release (between its check that the lock is still its own and
// the removal) past the stale age, while another taker of ours comes for the lock: the other
// breaks nothing, as the releasing holder has the folder's flock, and gives up at its budget; the
// release removes its own lock, and nothing is left. Were the other let in, it would take the
// lock only for the release to remove it.
TEST_F(CcLockTest, NoTakerOfOursBreaksALockWhileItsHolderReleasesIt) {
  std::optional<Result<CcLock>> other;
  LockWait releasing = wait();
  releasing.on_step = [&](std::string_view at) {
    if (at != "releasing" || other) return;
    age(lock_, 16s);
    other.emplace(CcLock::acquire(lock_, {15s, 1s}, wait()));
  };
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, releasing);
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  }
  ASSERT_TRUE(other.has_value());
  if (other->has_value()) {
    EXPECT_TRUE((*other)->still_ours()) << "the release removed the lock the other took";
  }
  ASSERT_FALSE(other->has_value());
  EXPECT_EQ(other->error().key(), "claude.snapshot.lock_busy");
  EXPECT_EQ(sleeper_.pauses(), 10);
  other.reset();
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
}

// Which record speaks for a lock directory, and when its writer counts as ended: a holder of ours
// ends without letting go, and its record is then changed one field at a time. Only a record that
// names this very directory (device, inode, modification time) speaks for it; only a writer known
// to have ended, judged where it wrote (the same pid and time namespaces, the same boot), gives the
// lock up at once (this process's own pid with another start mark is an earlier process's); a
// directory no record speaks for is waited for as Claude Code's; a holder that runs is waited for
// and named. A record from another namespace or another machine sharing the home (whose first
// processes have the same namespace numbers as ours), or from where that is not known (an earlier
// version's), is never judged by its pid: its lock goes only at the stale age.
TEST_F(CcLockTest, WhichRecordSpeaksForALockAndWhenItsHolderHasEnded) {
  enum Field { kPid, kStart, kDev, kIno, kSec, kNsec, kPlace };
  using Fields = std::vector<std::string>;
  auto bump = [](Field f) { return [f](Fields& r) { r[f] = std::to_string(std::stoull(r[f]) + 1); }; };
  auto set = [](std::initializer_list<std::pair<Field, std::string>> to) {
    return [to = std::vector(to)](Fields& r) {
      for (const auto& [f, v] : to) r[f] = v;
    };
  };
  auto older = [](Fields& r) { r.pop_back(); };  // written before records said their namespaces
  const std::string namespaces = platform::own_namespaces().value(), boot = platform::own_boot_id().value();
  const std::string self = std::to_string(::getpid()), parent = std::to_string(::getppid());
  const std::string own_mark = platform::process_start_mark(::getpid()).value();
  const std::string parent_mark = platform::process_start_mark(::getppid()).value_or("-");
  enum Outcome { kTakenAtOnce, kWaitedForAsClaudeCodes, kWaitedForAsOurs };
  const struct {
    const char* name;
    std::function<void(Fields&)> edit;
    bool past_stale_age;
    Outcome outcome;
    pid_t named;        // kWaitedForAsOurs: the holder the message names
    bool record_stays;  // the ended holder's record, once the lock was taken or waited for
    bool own_namespaces_unknown = false;  // this process cannot read its own
  } rows[] = {
      {"as written", [](Fields&) {}, false, kTakenAtOnce, 0, false},
      {"another device", bump(kDev), false, kWaitedForAsClaudeCodes, 0, false},
      {"another inode", bump(kIno), false, kWaitedForAsClaudeCodes, 0, false},
      {"another second", bump(kSec), false, kWaitedForAsClaudeCodes, 0, false},
      {"another nanosecond", bump(kNsec), false, kWaitedForAsClaudeCodes, 0, false},
      {"this process's pid, another start mark", set({{kPid, self}, {kStart, "0:1"}}), false, kTakenAtOnce, 0, false},
      {"this process's pid and start mark", set({{kPid, self}, {kStart, own_mark}}), false, kWaitedForAsOurs,
       ::getpid(), true},
      {"a running process's pid and start mark", set({{kPid, parent}, {kStart, parent_mark}}), false,
       kWaitedForAsOurs, ::getppid(), true},
      {"another pid namespace", set({{kPlace, "1:2:" + boot}}), false, kWaitedForAsClaudeCodes, 0, true},
      {"another pid namespace, this process's pid with another start mark",
       set({{kPlace, "1:2:" + boot}, {kPid, self}, {kStart, "0:1"}}), false, kWaitedForAsClaudeCodes, 0, true},
      {"another machine: these namespaces, another boot", set({{kPlace, namespaces + ":0b007"}}), false,
       kWaitedForAsClaudeCodes, 0, true},
      {"an earlier version's record: these namespaces, no boot", set({{kPlace, namespaces}}), false,
       kWaitedForAsClaudeCodes, 0, true},
      {"where it was written unknown", set({{kPlace, "-"}}), false, kWaitedForAsClaudeCodes, 0, true},
      {"an older record, without namespaces", older, false, kWaitedForAsClaudeCodes, 0, true},
      {"as written, this process unable to tell its namespaces", [](Fields&) {}, false, kWaitedForAsClaudeCodes, 0,
       true, true},
      {"an older record, past the stale age", older, true, kTakenAtOnce, 0, true},
      {"another pid namespace, past the stale age", set({{kPlace, "1:2:" + boot}}), true, kTakenAtOnce, 0, true},
      {"another machine, past the stale age", set({{kPlace, namespaces + ":0b007"}}), true, kTakenAtOnce, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    take_in_a_child_that_dies();
    ASSERT_EQ(records().size(), 1u);
    const fs::path record = records()[0];
    struct stat dir {};
    if (row.past_stale_age) age(lock_, 16s);
    ASSERT_EQ(::stat(lock_.c_str(), &dir), 0);
    Fields fields;
    {
      std::istringstream in(::vevodaz::testing::read_file(record).value());
      for (std::string f; in >> f;) fields.push_back(f);
    }
    ASSERT_EQ(fields.size(), 7u);
    fields[kSec] = std::to_string(dir.st_mtim.tv_sec);  // still the directory as it is now
    fields[kNsec] = std::to_string(dir.st_mtim.tv_nsec);
    row.edit(fields);
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : " ") + f;
    std::ofstream(record, std::ios::trunc) << line << "\n";

    struct Namespaces {
      explicit Namespaces(bool unknown) {
        if (unknown) set_own_place_for_testing([]() -> std::optional<std::string> { return std::nullopt; });
      }
      ~Namespaces() { set_own_place_for_testing(nullptr); }
    } namespaces(row.own_namespaces_unknown);
    const int pauses = sleeper_.pauses();
    std::optional<Result<CcLock>> taking{CcLock::acquire(lock_, {15s, 1s}, wait())};
    const Result<CcLock>& lock = *taking;
    EXPECT_EQ(fs::exists(record), row.record_stays);
    if (row.outcome == kTakenAtOnce) {
      ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      EXPECT_EQ(sleeper_.pauses(), pauses);
      EXPECT_TRUE(OwnRecordOf(lock->record(), lock_));
      taking.reset();  // released
      EXPECT_FALSE(fs::exists(lock_));
    } else {
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(sleeper_.pauses() - pauses, 10);
      if (row.outcome == kWaitedForAsOurs) {
        EXPECT_NE(lock.error().to_string().find("（pid " + std::to_string(row.named) + "）"), std::string::npos)
            << lock.error().to_string();
      } else {
        EXPECT_NE(lock.error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos)
            << lock.error().to_string();
      }
      struct stat now {};
      ASSERT_EQ(::stat(lock_.c_str(), &now), 0);  // never broken
      EXPECT_EQ(now.st_ino, dir.st_ino);
      ASSERT_EQ(::rmdir(lock_.c_str()), 0);
    }
    fs::remove_all(test_support::records_folder());
  }
}

// Records no taker here can judge (an earlier version's, another machine's, the oldest version's
// without a place, something under a record's name that is no record while the pid its name says
// runs) stay while they may be in use: for a day, or as long as they name the lock directory
// there. Once a day old (their modification time against the wait's clock) and naming no lock
// directory, they go. A record here whose writer has ended goes at once.
TEST_F(CcLockTest, RecordsNoTakerHereCanJudgeGoOnceADayOldUnlessTheyNameTheLock) {
  fs::create_directories(lock_);  // Claude Code's, fresh
  struct stat held {};
  ASSERT_EQ(::stat(lock_.c_str(), &held), 0);
  struct stat another = held;
  another.st_ino += 1;
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string namespaces = platform::own_namespaces().value();
  using Line = std::function<std::string(const struct stat&)>;
  const struct {
    const char* name;
    Line line;
    long name_pid;
  } kinds[] = {
      {"an earlier version's",
       [&](const struct stat& d) { return test_support::record_line(dead, "-", d, namespaces); }, dead},
      {"another machine's",
       [&](const struct stat& d) { return test_support::record_line(dead, "-", d, namespaces + ":0b007"); }, dead},
      {"the oldest version's",
       [&](const struct stat& d) {
         std::string line = test_support::record_line(dead, "-", d, "x");
         return line.substr(0, line.size() - 3) + "\n";
       },
       dead},
  };
  struct Row {
    std::string name;
    std::string text;
    long name_pid;
    std::chrono::hours age;
    bool stays;
  };
  std::vector<Row> rows;
  for (const auto& kind : kinds) {
    for (const bool names_lock : {true, false}) {
      for (const auto age : {23h, 25h}) {
        rows.push_back({fmt::format("{}, {}, {} h old", kind.name, names_lock ? "naming the lock" : "naming another",
                                    age.count()),
                        kind.line(names_lock ? held : another), kind.name_pid, age, names_lock || age < 24h});
      }
    }
  }
  for (const auto age : {23h, 25h}) {
    rows.push_back({fmt::format("no record, its name's pid running, {} h old", age.count()), "not a record\n",
                    ::getpid(), age, age < 24h});
  }
  rows.push_back({"this version's, its writer ended here, naming another, 23 h old",
                  test_support::record_line(dead, "0:1", another, test_support::own_place()), dead, 23h, false});

  const fs::path folder = test_support::records_folder();
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs::path file = folder / fmt::format("{}.{}.{:016x}.owner", test_support::sha256_hex(lock_.native()),
                                                rows[i].name_pid, i);
    std::ofstream(file) << rows[i].text;
    const auto at = clock_.utc_now() - rows[i].age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    files.push_back(file);
  }
  auto lock = CcLock::acquire(lock_, {15s, 0s}, wait());
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos)
      << lock.error().to_string();
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(fs::exists(files[i]), rows[i].stays) << rows[i].name;
  struct stat now {};
  ASSERT_EQ(::stat(lock_.c_str(), &now), 0);  // never broken
  EXPECT_EQ(now.st_ino, held.st_ino);
}

// A process whose own start mark cannot be read (short of file slots, or /proc hidden) says so in
// its record and reads it again for the next: it never keeps "unknown" for life.
TEST_F(CcLockTest, AProcessThatCannotReadItsOwnStartMarkTriesAgain) {
  const fs::path empty_proc = home_.path() / "no-proc";
  fs::create_directories(empty_proc);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto mark = platform::process_start_mark(::getpid());
    auto start_in_record = [&]() -> std::string {
      auto held = CcLock::acquire(lock_, {15s, 0s}, wait());
      if (!held) return "not taken";
      std::istringstream in(::vevodaz::testing::read_file(held->record()).value_or(""));
      std::string pid_field, start;
      in >> pid_field >> start;
      return start;
    };
    int code = 0;
    {
      testing::FakeProcessTable processes;
      processes.read_proc_from(empty_proc.string());
      if (start_in_record() != "-") code |= 1;
      processes.read_proc_from("/proc");
      if (!mark || start_in_record() != *mark) code |= 2;
    }
    ::_exit(code);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "an unread start mark not said as unknown";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the start mark not read again";
}

// A taker of ours on its way (its record written for its staging directory, the directory not
// yet renamed) while another taker takes over a lock an ended holder left: its record stays, so
// once the lock is free again and it goes on, it holds the lock with its own record.
TEST_F(CcLockTest, ATakeOverLeavesTheRecordOfATakerStillOnItsWay) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LockWait halted;
    halted.on_step = [](std::string_view at) {
      if (at == "recorded") ::raise(SIGSTOP);
    };
    int code = 3;  // not taken
    {
      auto held = CcLock::acquire(lock_, {15s, 0s}, halted);
      if (held) code = OwnRecordOf(held->record(), lock_) ? 0 : 4;
    }
    ::_exit(code);
  }
  ChildGuard guard(pid);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT), 0);
  ASSERT_EQ(records().size(), 1u);
  const fs::path on_its_way = records()[0];
  take_in_a_child_that_dies();
  {
    auto lock = CcLock::acquire(lock_, {15s, 10s}, wait());
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses(), 0);
    EXPECT_TRUE(fs::exists(on_its_way));
    EXPECT_EQ(records().size(), 2u);
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const int status = guard.collect();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not taken, 4: held without its own record";
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << (*fs::directory_iterator(lock_.parent_path())).path();
}

// Something under a record's name that is not one short line in a regular file: a FIFO that no
// process writes to (which a blocking open would wait on for good: the test then never ends), one
// that a process holds open with a record's line in it, a link to a record elsewhere, a record with
// a second line, one longer than any record. Each says a holder of ours that runs holds the lock,
// which Claude Code made: none is read as a record, the wait ends with the budget, and Claude Code
// is named.
TEST_F(CcLockTest, OnlyOneShortLineInARegularFileIsARecord) {
  fs::create_directories(lock_);
  struct stat dir {};
  ASSERT_EQ(::stat(lock_.c_str(), &dir), 0);
  const std::string line = test_support::own_record_line(dir);
  const fs::path folder = test_support::records_folder();
  fs::create_directories(folder);
  const fs::path name = folder / (test_support::sha256_hex(lock_.native()) + "." + std::to_string(::getpid()) +
                                  ".0123456789abcdef.owner");
  const fs::path elsewhere = home_.write("record", line);
  int held_open = -1;  // the FIFO's end this process holds open, the line written into it
  // The line in the FIFO, once: a reader that took it out finds it again.
  auto put_line = [&] {
    int unread = 0;
    if (held_open < 0) return;
    ASSERT_EQ(::ioctl(held_open, FIONREAD, &unread), 0);
    if (unread == 0) {
      ASSERT_EQ(::write(held_open, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  };
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO no process writes to", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"a FIFO held open with a record's line in it",
       [&] {
         ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
         held_open = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // never waits for a partner
         ASSERT_GE(held_open, 0);
         put_line();
       }},
      {"a link to a record", [&] { fs::create_symlink(elsewhere, name); }},
      {"a second line", [&] { std::ofstream(name) << line << line; }},
      {"longer than a record",
       [&] { std::ofstream(name) << line.substr(0, line.size() - 1) << std::string(600, ' ') << "\n"; }},
  };
  sleeper_.on_sleep([&] { put_line(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.make());
    const int pauses = sleeper_.pauses();
    auto lock = CcLock::acquire(lock_, {15s, 1s}, wait());
    if (held_open >= 0) ::close(std::exchange(held_open, -1));
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error().to_string().find("Claude Code 正在使用登录信息"), std::string::npos)
        << lock.error().to_string();
    EXPECT_EQ(sleeper_.pauses() - pauses, 10);
    EXPECT_TRUE(fs::exists(fs::symlink_status(name)));  // its name says a process that runs: left alone
    fs::remove(name);
  }
}

// Lock names as long as mkdir takes (up to 255 bytes) are taken and released like any other, and
// their staging directories fit beside them.
TEST_F(CcLockTest, LockNamesAsLongAsADirectoryNameCanBeAreTaken) {
  for (const std::size_t length : {224u, 225u, 240u, 255u}) {
    SCOPED_TRACE(length);
    const fs::path lock = lock_.parent_path() / (std::string(length - 5, 'n') + ".lock");
    {
      auto held = CcLock::acquire(lock, {15s, 10s}, wait());
      ASSERT_TRUE(held.has_value()) << held.error().to_string();
      EXPECT_TRUE(OwnRecordOf(held->record(), lock));
      EXPECT_EQ(std::distance(fs::directory_iterator(lock.parent_path()), fs::directory_iterator()), 1);
    }
    EXPECT_TRUE(fs::is_empty(lock.parent_path()));
    EXPECT_TRUE(records().empty());
  }
}

// A lock path ending in a separator names the same lock: taken, waited for and released as the
// path without it, and nothing else is made. A path that names no directory one could make is
// refused, and nothing is made either.
TEST_F(CcLockTest, ALockPathEndingInASeparatorIsTheSameLock) {
  for (const std::string ending : {"/", "//"}) {
    SCOPED_TRACE(ending);
    const fs::path with_separator = lock_.native() + ending;
    {
      auto held = CcLock::acquire(with_separator, {15s, 10s}, wait());
      ASSERT_TRUE(held.has_value()) << held.error().to_string();
      EXPECT_EQ(held->path(), lock_);
      EXPECT_TRUE(OwnRecordOf(held->record(), lock_));
      auto second = CcLock::acquire(lock_, {15s, 1s}, wait());
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().to_string(), busy_by_us(::getpid()));
      auto third = CcLock::acquire(with_separator, {15s, 1s}, wait());
      ASSERT_FALSE(third.has_value());
      EXPECT_EQ(third.error().to_string(), busy_by_us(::getpid()));
    }
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(fs::is_empty(lock_.parent_path()));
    EXPECT_TRUE(records().empty());
  }
  const int pauses = sleeper_.pauses();
  for (const fs::path& odd : {fs::path("/"), home_.path() / "x" / ".", home_.path() / "x" / ".."}) {
    SCOPED_TRACE(odd);
    auto refused = CcLock::acquire(odd, {15s, 1s}, wait());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<AppError::Io>()) << refused.error().to_string();
    EXPECT_FALSE(fs::exists(home_.path() / "x"));
  }
  EXPECT_EQ(sleeper_.pauses(), pauses);
}

}  // namespace
}  // namespace vevodaz::services::claude_account
