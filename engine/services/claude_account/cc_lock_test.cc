#include "engine/services/claude_account/cc_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/platform/child_process.h"
#include "engine/platform/process_presence.h"
#include "testing/fake_process_table.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process that the test stops or leaves uncollected: killed and collected when the test
// leaves it, whatever failed on the way, so no stopped process outlives the test.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // Collects the child; its wait status.
  int collect() {
    int status = -1;
    if (::waitpid(std::exchange(pid_, 0), &status, 0) < 0) return -1;
    return status;
  }

 private:
  pid_t pid_;
};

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

// Whether `record` is this process's record of the lock directory at `lock` as it is now.
::testing::AssertionResult OwnRecordOf(const fs::path& record, const fs::path& lock) {
  if (record.empty()) return ::testing::AssertionFailure() << "no record";
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return ::testing::AssertionFailure() << "no lock directory";
  auto text = ::vevodaz::testing::read_file(record);
  if (!text) return ::testing::AssertionFailure() << "the record " << record << " is gone";
  const std::string expected =
      fmt::format("{} {} {} {} {} {}\n", ::getpid(), platform::process_start_mark(::getpid()).value_or("-"),
                  st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (*text != expected) return ::testing::AssertionFailure() << "record " << *text << " for " << expected;
  return ::testing::AssertionSuccess();
}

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
      ASSERT_EQ(records().size(), 1u);
      const std::string record = ::vevodaz::testing::read_file(records()[0]).value();
      struct stat st {};
      ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
      EXPECT_TRUE(record.starts_with(std::to_string(::getpid()) + " ")) << record;
      EXPECT_TRUE(record.ends_with(fmt::format(" {} {} {} {}\n", st.st_dev, st.st_ino, st.st_mtim.tv_sec,
                                               st.st_mtim.tv_nsec)))
          << record;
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
// acquire; those of processes that still run (another user's included, and this one, whose other
// threads may be taking the lock) stay, as does every name that is not a staging name.
TEST_F(CcLockTest, OnlyStagingDirectoriesOfEndedProcessesAreSwept) {
  testing::FakeProcessTable processes;
  processes.answer(4242, 0);      // runs
  processes.answer(4343, EPERM);  // another user's: runs
  // every other pid is gone, this process's too by the table: only its own pid keeps it
  const std::string lock = lock_.filename().string();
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

}  // namespace
}  // namespace vevodaz::services::claude_account
