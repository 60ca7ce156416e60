#include "engine/services/claude_account/cc_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/platform/child_process.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CcLockTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  LockWait wait() const { return LockWait{&clock_, &sleeper_}; }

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

  testing::ManualClock clock_;
  testing::ManualSleeper sleeper_{clock_};
  fs::path lock_ = home_.path() / ".claude" / ".storage-write.lock";
};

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
                "Claude Code 正在使用登录信息（刷新或登录中），请稍后再切换 (Claude Code is using its sign-in right now "
                "(refreshing or signing in). Try switching again in a moment.)");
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
